// Fuzz target: the transfer decoders, the HTML stripper and the reference
// decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mime/decode.h"

using namespace ej::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *in = reinterpret_cast<const char *>(data);
  static char out[1 << 16];
  for (const char *cte : {"base64", "quoted-printable", "7bit"}) {
    std::size_t written = 0;
    std::size_t n = decode_part(in, size, cte, out, sizeof out, &written);
    if (n != kDecodeError && n != written) __builtin_trap();
    if (written > sizeof out) __builtin_trap();
  }
  strip_tags(in, size, out, sizeof out);
  std::string text(in, size);
  text.push_back('\0');
  std::size_t before = std::strlen(text.c_str());
  entity_decode(text.data());
  if (std::strlen(text.c_str()) > before) __builtin_trap();  // never grows
  return 0;
}
