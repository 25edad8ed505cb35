// Fetching one found message: "UID FETCH n (BODY.PEEK[])" from the folder of
// the last search (opened again when another folder was opened since), the
// raw bytes kept, the header block copied, the body text rendered and the
// attachments listed from one reading of its structure.
#include "mime/fetch.h"

#include <ej.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/boundary.h"
#include "core/conn.h"
#include "core/error.h"
#include "core/text.h"
#include "mime/module.h"
#include "mime/text.h"
#include "query/folders.h"
#include "query/search.h"

namespace ej::mime {

using namespace ej::core;

char *s_fetch_buf = nullptr;
std::size_t s_fetch_len = 0;
char s_fetch_hdr[262144];
char s_body_text[1048576];
Entity s_fetch_top;

namespace {

// Reads the header block, the body text and the attachment list of the
// message in s_fetch_buf.
void read_fetched() {
  std::string_view msg(s_fetch_buf, s_fetch_len);
  // The header block runs to the first empty line (or the whole message).
  std::size_t hdr = msg.size();
  if (msg.rfind("\r\n", 0) == 0) hdr = 2;
  if (msg.rfind("\n", 0) == 0) hdr = 1;
  for (std::size_t i = 0; hdr == msg.size() && i < msg.size(); i++) {
    if (msg[i] != '\n') continue;
    if (i + 1 < msg.size() && msg[i + 1] == '\n') {
      hdr = i + 2;
      break;
    }
    if (i + 2 < msg.size() && msg[i + 1] == '\r' && msg[i + 2] == '\n') {
      hdr = i + 3;
      break;
    }
  }
  if (hdr > sizeof s_fetch_hdr - 1) hdr = sizeof s_fetch_hdr - 1;
  std::memcpy(s_fetch_hdr, s_fetch_buf, hdr);
  s_fetch_hdr[hdr] = '\0';

  s_fetch_top = read_message(msg);
  copy_cut_utf8(s_body_text, body_text(s_fetch_top));
  s_atts.clear();
  for (const Entity *e : attachment_entities(s_fetch_top)) {
    FetchedAttachment a;
    a.entity = e;
    a.name = e->filename.empty() ? "attachment" : e->filename;
    a.ctype = e->content_type;
    a.type = e->mime_type();
    a.size = static_cast<int64_t>(e->raw().size());
    s_atts.push_back(std::move(a));
  }
}

int fetch(int i) {
  using ej::query::s_search;
  using ej::query::s_search_count;
  if (i < 0 || i >= s_search_count) {
    set_err("bad index");
    return -1;
  }
  // The message is read once it is here: a reader that cannot be loaded
  // fails the fetch before anything is asked.
  if (!mime_reader_ready()) return -1;
  CmdPtr cmd = ej::query::query_cmd();
  if (!cmd) return -1;
  uint32_t uid = s_search.uid(static_cast<std::size_t>(i));
  // The UID means something only in the folder of the search.
  const char *folder = ej::query::s_search_folder;
  if (folder[0] && std::strcmp(ej::query::selected_folder(), folder) != 0) {
    int64_t count = 0;
    if (ej::query::imap_select(cmd.get(), folder, &count) != 0) return -1;
  }
  char text[64];
  std::snprintf(text, sizeof text, "UID FETCH %u (BODY.PEEK[])", uid);
  CmdOptions whole_message;
  whole_message.message = true;
  int rc = cmd_run(cmd.get(), text, whole_message);
  if (rc != 0) {
    // A lost or stalled connection (or a bound passed) is named.
    if (rc < 0) {
      char why[kErrCap];
      std::snprintf(why, sizeof why, "%s", s_last_error);
      set_err("fetch uid %u failed: %s", uid, why);
    } else {
      set_err("fetch uid %u failed", uid);
    }
    return -1;
  }
  if (!cmd->lit || cmd->lit_len == 0) {
    set_err("empty message body");
    return -1;
  }
  std::free(s_fetch_buf);
  s_fetch_len = 0;
  // The message's bytes are taken over from the connection's payload
  // buffer rather than copied, so a large message is held once. The answer
  // ends with a record that carries no literal, which leaves the buffer
  // holding the body.
  std::size_t len = 0;
  {
    std::lock_guard<std::mutex> hold(s_conn.io);
    if (cmd->lit == reinterpret_cast<char *>(s_conn.reader.pay)) {
      s_fetch_buf = reinterpret_cast<char *>(reader_take_payload(&s_conn.reader, &len));
      len = cmd->lit_len;
      // The reader's buffer grows in steps; what is kept is the message.
      if (void *fit = std::realloc(s_fetch_buf, len + 1)) s_fetch_buf = static_cast<char *>(fit);
    } else {
      s_fetch_buf = static_cast<char *>(std::malloc(cmd->lit_len + 1));
      if (s_fetch_buf) {
        std::memcpy(s_fetch_buf, cmd->lit, cmd->lit_len);
        s_fetch_buf[cmd->lit_len] = '\0';
        len = cmd->lit_len;
      }
    }
  }
  if (!s_fetch_buf) {
    set_err("oom");
    return -1;
  }
  s_fetch_len = len;
  cmd.reset();
  read_fetched();
  s_last_error[0] = '\0';
  return 0;
}

int save(const char *path) {
  if (!path || !path[0]) {
    set_err("no path");
    return -1;
  }
  if (!s_fetch_buf) {
    set_err("nothing fetched");
    return -1;
  }
  std::FILE *f = std::fopen(path, "wb");
  if (!f) {
    set_err("cannot write %s: %s", path, std::strerror(errno));
    return -1;
  }
  std::size_t n = std::fwrite(s_fetch_buf, 1, s_fetch_len, f);
  if (std::fclose(f) != 0 || n != s_fetch_len) {
    set_err("short write to %s", path);
    return -1;
  }
  return 0;
}

}  // namespace

void fetch_adopt(char *buf, std::size_t len) {
  std::free(s_fetch_buf);
  s_fetch_buf = buf;
  s_fetch_len = len;
  read_fetched();
}

}  // namespace ej::mime

extern "C" {

EJ_EXPORT int ej_fetch(int search_i) {
  return ej::core::guarded(-1, [&] { return ej::mime::fetch(search_i); });
}

EJ_EXPORT const char *ej_fetch_header(void) { return ej::mime::s_fetch_hdr; }

EJ_EXPORT const char *ej_fetch_body_text(void) { return ej::mime::s_body_text; }

EJ_EXPORT int ej_fetch_save(const char *path) {
  return ej::core::guarded(-1, [&] { return ej::mime::save(path); });
}

}  // extern "C"
