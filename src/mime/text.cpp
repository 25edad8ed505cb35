// The body text of a fetched message: the first text/plain part that is not
// an attachment, else the first text/html part reduced to text (so
// multipart/alternative gives its plain version), found without opening
// forwarded messages. The content is decoded, converted from its charset
// to UTF-8, and its lines end in LF.
#include "mime/text.h"

#include "mime/charset.h"
#include "mime/decode.h"
#include "mime/html.h"

namespace ej::mime {

namespace {

// The first entity in document order of the preferred kind: plain (0)
// before html (1). Attachments and forwarded messages are not looked into;
// of multipart/related only its first part (the root) counts.
const Entity *find_body(const Entity &e, bool html, int depth = 0) {
  if (e.attachment || depth > kMaxDepth) return nullptr;
  if (e.type == "text") return e.subtype == (html ? "html" : "plain") ? &e : nullptr;
  if (!e.multipart()) return nullptr;
  if (e.subtype == "related") return e.parts.empty() ? nullptr : find_body(e.parts[0], html, depth + 1);
  for (const Entity &p : e.parts)
    if (const Entity *hit = find_body(p, html, depth + 1)) return hit;
  return nullptr;
}

std::string lf_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The shown text is cut at 1 MB; this much of a part's content is more
// than enough to fill it, also for HTML heavy with markup, and keeps a huge
// text part from being copied whole several times.
constexpr std::size_t kRenderInputCap = std::size_t{32} << 20;

std::string render_text(const Entity &e) {
  std::string_view raw = e.raw().substr(0, kRenderInputCap);
  std::string utf8 = to_utf8(decode_content(raw, e.cte), e.charset);
  if (e.subtype == "html") return html_to_text(utf8);
  return lf_lines(utf8);
}

std::string body_text(const Entity &top) {
  if (const Entity *plain = find_body(top, false)) return render_text(*plain);
  if (const Entity *html = find_body(top, true)) return render_text(*html);
  // A message that is one forwarded message reads as that message.
  if (top.forwarded()) return body_text(top.parts[0]);
  if (top.multipart()) return "";
  // A single part: text even when it calls itself an attachment.
  if (top.type == "text") return render_text(top);
  return "[binary content: " + top.mime_type() + "]";
}

}  // namespace ej::mime
