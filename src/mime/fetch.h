// The one fetched message of the process: its raw bytes, header text and
// rendered body text, and its attachment list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ej::mime {

extern char *s_fetch_buf;  // raw message plus a NUL, or null
extern std::size_t s_fetch_len;
extern char s_fetch_hdr[262144];
extern char s_body_text[1048576];

struct EjAtt {
  char name[256];
  char ctype[256];
  int64_t size;
};

inline constexpr int kAttCap = 256;
extern EjAtt s_att[kAttCap];
extern int s_att_count;

// Makes buf[len] (malloc'd, with a NUL at len) the fetched message, as a
// successful fetch does: its header, body text and attachments are read.
void fetch_adopt(char *buf, std::size_t len);

// Lists the attachments of the entity at data[len] into s_att, depth first.
void collect_atts(const char *data, std::size_t len, int depth = 0);

}  // namespace ej::mime
