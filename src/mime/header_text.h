// Header field values as people read them: unfolded, and with the encoded
// words of RFC 2047 decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ej::mime {

// raw with every line break that folds the field removed (the white space
// after it stays), and any line end at its very end dropped.
std::string unfold(std::string_view raw);

// The unfolded value raw with its encoded words ("=?charset?B?...?=" and
// "=?charset?Q?...?="; also inside quoted strings, as mail clients write
// them) decoded and converted to UTF-8; white space between two adjacent
// encoded words is dropped. Bytes outside encoded words are read as UTF-8.
// The result is valid UTF-8 (U+FFFD for what does not convert) without
// control characters other than tab.
std::string decode_header_text(std::string_view raw);

// The value of the first field called name (without the colon, any case)
// in the header block hdr, unfolded; empty when there is none.
std::string header_value(std::string_view hdr, std::string_view name);

}  // namespace ej::mime
