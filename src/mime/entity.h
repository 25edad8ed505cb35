// The structure of a message as one tree of entities, read by GMime: every
// header unfolded, parameters with their RFC 2231 continuations and
// charsets, encoded words in names, exact multipart boundaries, forwarded
// messages opened. The walkers of the fetched message (body text,
// attachments) all work on this tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ej::mime {

// Entities nested deeper than this are left out of the tree, so that no
// message can make a walker exhaust its stack.
inline constexpr int kMaxDepth = 64;

struct Entity {
  // Lower case; text/plain where the message gives none, or one that is
  // not a valid "type/subtype".
  std::string type = "text";
  std::string subtype = "plain";
  std::string charset;       // the charset parameter as written, "" if none
  std::string content_type;  // the Content-Type field, unfolded, as written
  std::string cte;      // Content-Transfer-Encoding, lower case
  // Content-Disposition is "attachment".
  bool attachment = false;
  // Content-Disposition filename, else Content-Type name; decoded, UTF-8.
  std::string filename;
  // The content as it stands in the message (still transfer-encoded); for
  // a forwarded message, the message as written.
  std::string content;
  std::string_view content_view;  // where the content lies in the message
  // The parts of a multipart, or the one message a message/rfc822 holds.
  std::vector<Entity> parts;

  bool is(std::string_view t, std::string_view s) const { return type == t && subtype == s; }
  bool multipart() const { return type == "multipart"; }
  bool forwarded() const { return is("message", "rfc822") && !parts.empty(); }
  std::string mime_type() const { return type + "/" + subtype; }
  // The content bytes, whichever of the two forms holds them.
  std::string_view raw() const { return content.empty() ? content_view : std::string_view(content); }
};

// Reads the message msg. The entities' content views point into msg, which
// must outlive the tree.
Entity read_message(std::string_view msg);

}  // namespace ej::mime
