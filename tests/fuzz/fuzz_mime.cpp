// Fuzz target: the MIME walk with text extraction and attachment listing
// and saving over an arbitrary message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "mime/decode.h"
#include "mime/fetch.h"
#include "mime/part.h"

using namespace ej::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The message text is always followed by a NUL, as the fetch keeps it.
  auto msg = std::make_unique<char[]>(size + 1);
  std::memcpy(msg.get(), data, size);
  msg[size] = '\0';
  static char out[1 << 20];
  extract_text(msg.get(), size, out, sizeof out);
  s_att_count = 0;
  collect_atts(msg.get(), size);
  EjPart p;
  part_parse_headers(&p, msg.get(), size);
  if (walkable(p)) {
    part_walk(p, [&](const char *part, std::size_t n) {
      EjPart q;
      part_parse_headers(&q, part, n);
      return true;
    });
  }
  return 0;
}
