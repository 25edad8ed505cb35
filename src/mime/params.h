// Parameters of a Content-Type or Content-Disposition field, read as RFC 2045
// and RFC 2231 say and as mail clients write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ej::mime {

// The value of parameter name (ASCII case-insensitive) in the unfolded field
// value (such as `attachment; filename="a.pdf"`), decoded to UTF-8:
// quoted strings with their backslash escapes, RFC 2231 continuations
// (name*0, name*1*, ... in any order) with the charset and language of the
// first, and RFC 2047 encoded words in plain values. The RFC 2231 form wins
// over a plain one of the same name. Nothing when the parameter is absent.
std::optional<std::string> field_param(std::string_view value, std::string_view name);

}  // namespace ej::mime
