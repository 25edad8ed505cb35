// Fuzz target: the transfer decoders, the character set conversion, the
// header text decoder (encoded words, unfolding) and the field parameter
// reader (RFC 2231 continuations and charsets).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "mime/decode.h"
#include "mime/header_text.h"
#include "mime/params.h"

using namespace ej::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  // Base64 makes at most three bytes of four; quoted-printable never grows.
  if (base64_decode(in).size() > size / 4 * 3 + 3) __builtin_trap();
  if (quoted_printable_decode(in).size() > size) __builtin_trap();
  for (const char *cs : {"utf-8", "windows-1252", "iso-2022-jp", "shift_jis", "koi8-r", "x-unknown"}) {
    std::string u = to_utf8(in, cs);
    if (valid_utf8(u) != u) __builtin_trap();
  }
  std::string h = decode_header_text(in);
  if (valid_utf8(h) != h) __builtin_trap();
  for (char c : h)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
  for (const char *name : {"filename", "name", "boundary"})
    if (auto v = field_param(in, name); v && valid_utf8(*v) != *v) __builtin_trap();
  return 0;
}
