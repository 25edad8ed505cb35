// Fuzz target: the program's folder-name conversions between modified
// UTF-7 and UTF-8. A name that encodes must decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mutf7.h"

using namespace ej::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  mutf7_decode(text);
  mutf7_valid(text);
  utf8_valid(text);
  std::string out;
  folder_for_server(text, &out);
  std::string enc;
  if (mutf7_encode(text, &enc)) {
    if (!mutf7_valid(enc) || mutf7_decode(enc) != text) std::abort();
  }
  return 0;
}
