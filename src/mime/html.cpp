// HTML reduced to text: tags removed, white space collapsed.
#include "mime/html.h"

namespace ej::mime {

std::string html_to_text(std::string_view html) {
  std::string out;
  bool in_tag = false, space = false;
  for (char c : html) {
    if (in_tag) {
      in_tag = c != '>';
      continue;
    }
    if (c == '<') in_tag = true;
    if (c == '<' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace ej::mime
