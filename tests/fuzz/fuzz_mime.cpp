// Fuzz target: reading a message's structure, its body text and its
// attachment list (names, sizes, the bytes of each decoded), over an
// arbitrary message; every text that comes out must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mime/charset.h"
#include "mime/decode.h"
#include "mime/fetch.h"
#include "mime/header_text.h"
#include "mime/text.h"

using namespace ej::mime;

namespace {

void check_utf8(const std::string &s) {
  if (valid_utf8(s) != s) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string msg(reinterpret_cast<const char *>(data), size);
  Entity top = read_message(msg);
  check_utf8(body_text(top));
  for (const Entity *e : attachment_entities(top)) {
    check_utf8(e->filename);
    if (e->raw().size() > msg.size() && !e->forwarded()) __builtin_trap();
    decode_content(e->raw(), e->cte);
  }
  for (const char *name : {"Subject", "From", "To"}) check_utf8(decode_header_text(header_value(msg, name)));
  return 0;
}
