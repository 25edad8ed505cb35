// The text a fetched message shows: which part is its body, and how a text
// part becomes UTF-8 text.
#pragma once

#include <string>

#include "mime/entity.h"

namespace ej::mime {

// The body text of the message top: its first text/plain part that is not
// an attachment, else its first text/html part as text; a single part of
// another type is "[binary content: <type>]"; a multipart without text, "".
std::string body_text(const Entity &top);

// The text part e decoded, converted to UTF-8 and, for HTML, reduced to its
// text; lines end in LF.
std::string render_text(const Entity &e);

}  // namespace ej::mime
