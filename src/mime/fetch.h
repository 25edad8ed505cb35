// The one fetched message of the process: its raw bytes, header text and
// body text, and its attachment list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/entity.h"

namespace ej::mime {

extern char *s_fetch_buf;  // raw message plus a NUL, or null
extern std::size_t s_fetch_len;
extern char s_fetch_hdr[262144];
extern char s_body_text[1048576];

struct FetchedAttachment {
  std::string name;   // the decoded file name, or "attachment"
  std::string ctype;  // the Content-Type field as written (unfolded), or ""
  std::string type;   // "type/subtype" as read (text/plain when none is valid)
  int64_t size = 0;   // the encoded size in the message
  std::string saved;  // where ej_attachment_save last wrote it, or ""
  const Entity *entity = nullptr;  // its part in s_fetch_top
};

// The structure of the fetched message, read once when it is fetched; its
// views point into s_fetch_buf.
extern Entity s_fetch_top;

inline constexpr std::size_t kAttCap = 256;
extern std::vector<FetchedAttachment> s_atts;

// The attachments of the message top, depth first, at most kAttCap: parts
// that are marked as attachments, have a file name, or are of a type other
// than text, message and multipart, and the parts inside forwarded
// messages (a forwarded message marked as an attachment is listed too).
// Each entry's entity, in the same order.
std::vector<const Entity *> attachment_entities(const Entity &top);

// Makes buf[len] (malloc'd, with a NUL at len) the fetched message, as a
// successful fetch does: its header, body text and attachments are read.
void fetch_adopt(char *buf, std::size_t len);

}  // namespace ej::mime
