// The tagged command engine. Tags run EJ0001, EJ0002, ... EJ9999, EJ0000 and
// on, across connections. The connection's I/O lock is held from sending a
// command line until its tagged completion has been read.
#include "core/command.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/error.h"
#include "core/transport.h"

namespace ej::core {

int s_tag_n = 0;
char s_tag[16];

void cmd_init(EjCmd *c, EjConn *conn) {
  // The two large buffers need no clearing: their valid lengths are zero.
  c->r.c = conn;
  c->r.len = 0;
  c->r.pos = 0;
  c->r.eof = 0;
  c->r.pay = nullptr;
  c->r.pay_len = 0;
  c->r.pay_cap = 0;
  c->n = 0;
  std::memset(c->lines, 0, sizeof c->lines);
  std::memset(c->tag, 0, sizeof c->tag);
  c->result = 0;
  c->lit = nullptr;
  c->lit_len = 0;
  c->line[0] = '\0';
}

static void free_lines(EjCmd *c) {
  for (int i = 0; i < c->n; i++) {
    std::free(c->lines[i]);
    c->lines[i] = nullptr;
  }
  c->n = 0;
}

void cmd_free(EjCmd *c) {
  free_lines(c);
  std::free(c->r.pay);
  c->r.pay = nullptr;
  c->r.pay_cap = 0;
  c->r.pay_len = 0;
  c->lit = nullptr;
  c->lit_len = 0;
}

void CmdFree::operator()(EjCmd *c) const {
  if (!c) return;
  cmd_free(c);
  delete c;
}

CmdPtr cmd_new(EjConn *conn) {
  auto *c = new (std::nothrow) EjCmd;
  if (!c) return CmdPtr();
  cmd_init(c, conn);
  return CmdPtr(c);
}

const char *next_tag() {
  s_tag_n = (s_tag_n + 1) % 10000;
  std::snprintf(s_tag, sizeof s_tag, "EJ%04d", s_tag_n);
  return s_tag;
}

int cmd_send_raw(EjCmd *c, const void *bytes, std::size_t len) {
  return ej_send(c->r.c, bytes, len);
}

int cmd_exec(EjCmd *c, const char *fmt, ...) {
  char small[kCmdTextCap];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int need = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (need < 0) {
    va_end(again);
    set_err("oom");
    return -1;
  }
  if (static_cast<std::size_t>(need) < sizeof small) {
    va_end(again);
    return cmd_exec2(c, small);
  }
  char *big = static_cast<char *>(std::malloc(static_cast<std::size_t>(need) + 1));
  if (!big) {
    va_end(again);
    set_err("oom");
    return -1;
  }
  std::vsnprintf(big, static_cast<std::size_t>(need) + 1, fmt, again);
  va_end(again);
  int rc = cmd_exec2(c, big);
  std::free(big);
  return rc;
}

int cmd_exec2(EjCmd *c, const char *text) {
  return cmd_run(c, text, CmdOptions{});
}

static void keep_line(EjCmd *c, const char *line) {
  if (c->n >= kMaxLines - 1) return;
  char *copy = strdup(line);
  if (copy) c->lines[c->n++] = copy;
}

static bool ieq2(const char *s, char a, char b) {
  auto up = [](char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; };
  if (s[0] == '\0') return false;
  return up(s[0]) == a && up(s[1]) == b;
}

int cmd_run(EjCmd *c, std::string_view text, const CmdOptions &opt) {
  EjConn *conn = c->r.c;
  // Checked under the lock: a command that waited for another thread's
  // command must not go out on the connection that one found dead.
  std::lock_guard<std::mutex> hold(conn->io);
  if (conn->dead) {
    set_err("connection lost");
    return -1;
  }
  std::size_t cap = text.size() + 16;
  char *cmdline = static_cast<char *>(std::malloc(cap));
  if (!cmdline) return -1;

  const char *tag = next_tag();
  int len = std::snprintf(cmdline, cap, "%s %.*s\r\n", tag, static_cast<int>(text.size()), text.data());
  std::memcpy(c->tag, tag, 7);
  c->tag[7] = '\0';
  free_lines(c);
  c->result = 0;
  c->lit = nullptr;
  c->lit_len = 0;

  int sent = cmd_send_raw(c, cmdline, static_cast<std::size_t>(len));
  int e = errno;
  // A login line carries a secret: clear it before the memory goes back.
  std::memset(cmdline, 0, static_cast<std::size_t>(len));
  std::free(cmdline);
  if (sent != 0) {
    set_err("send failed: %s", std::strerror(e));
    return -1;
  }

  for (;;) {
    int rc = reader_read_record(&c->r, c->line, kLineCap);
    // The payload buffer may have moved while a later record grew it; lit
    // always names the current buffer.
    if (c->lit) c->lit = reinterpret_cast<char *>(c->r.pay);
    if (rc != 0) {
      set_err("connection closed by server");
      return -1;
    }
    if (c->r.pay_len > 0) {
      c->lit = reinterpret_cast<char *>(c->r.pay);
      c->lit_len = c->r.pay_len;
    }
    const char *line = c->line;
    if (std::strncmp(line, c->tag, 6) == 0 && line[6] == ' ') {
      // Status words are case-insensitive in IMAP: "no" is a NO.
      const char *w = line + 7;
      if (ieq2(w, 'O', 'K')) {
        c->result = 0;
      } else if (ieq2(w, 'N', 'O')) {
        c->result = 1;
        keep_line(c, line);
      } else if (ieq2(w, 'B', 'A') && (w[2] == 'D' || w[2] == 'd')) {
        c->result = 2;
      } else {
        c->result = 0;
      }
      return c->result;
    }
    if (opt.on_record) {
      opt.on_record(line, reinterpret_cast<const char *>(c->r.pay), c->r.pay_len);
    } else {
      keep_line(c, line);
    }
    if (opt.cancel_continuations && line[0] == '+') {
      static const char kEmpty[] = "\r\n";
      if (cmd_send_raw(c, kEmpty, 2) != 0) {
        set_err("send failed: %s", std::strerror(errno));
        return -1;
      }
    }
  }
}

std::string imap_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

}  // namespace ej::core
