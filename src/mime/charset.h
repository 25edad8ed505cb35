// Text in any character set made UTF-8: glibc's iconv does the conversion;
// whatever does not convert (an unknown set, bytes invalid in it) becomes
// U+FFFD, so no raw byte of another set is ever passed on as text.
#pragma once

#include <string>
#include <string_view>

namespace ej::mime {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// bytes, declared to be in charset, as UTF-8. An empty charset, "us-ascii"
// and "utf-8" are read as UTF-8 (checked); an unknown one replaces every
// byte above 0x7F.
std::string to_utf8(std::string_view bytes, std::string_view charset);

// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

// Whether iconv knows charset (after the aliases mail uses).
bool charset_known(std::string_view charset);

}  // namespace ej::mime
