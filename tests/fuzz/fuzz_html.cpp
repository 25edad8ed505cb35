// Fuzz target: HTML reduced to text. Whatever the bytes, the text is valid
// UTF-8 within the size limit, without control characters other than LF
// and tab, white space at either end or two blank lines in a row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "mime/html.h"

using namespace ej::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = html_to_text(std::string_view(reinterpret_cast<const char *>(data), size));
  if (text.size() > kHtmlTextMax) __builtin_trap();
  if (valid_utf8(text) != text) __builtin_trap();
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) __builtin_trap();
  if (!text.empty()) {
    std::string_view ends = " \t\n";
    if (ends.find(text.front()) != std::string_view::npos || ends.find(text.back()) != std::string_view::npos)
      __builtin_trap();
  }
  if (text.find("\n\n\n") != std::string::npos) __builtin_trap();
  return 0;
}
