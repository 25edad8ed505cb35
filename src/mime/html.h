// HTML mail reduced to readable text.
#pragma once

#include <string>
#include <string_view>

namespace ej::mime {

// The text of the UTF-8 document html, with LF line ends.
std::string html_to_text(std::string_view html);

}  // namespace ej::mime
