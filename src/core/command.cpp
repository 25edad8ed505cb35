// The tagged command engine. Tags run EJ0001, EJ0002, ... EJ9999, EJ0000 and
// on, across connections. A command's tagged line is recognised by its tag
// among the commands in flight; the connection's I/O lock is held from
// sending a command line until its tagged completion has been read.
#include "core/command.h"

#include <string.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/error.h"
#include "core/trace.h"
#include "core/transport.h"

namespace ej::core {

int s_tag_n = 0;
char s_tag[16];

namespace {

constexpr std::size_t kTagLen = 6;  // "EJ" and four digits

void free_lines(EjCmd *c) {
  for (int i = 0; i < c->n; i++) {
    std::free(c->lines[i]);
    c->lines[i] = nullptr;
  }
  c->n = 0;
}

// Keeps a copy of line; false when the lines kept for one command would
// pass kMaxKeptLineBytes.
bool keep_line(EjCmd *c, const char *line, std::size_t *kept) {
  if (c->n >= kMaxLines - 1) return true;
  std::size_t len = std::strlen(line);
  if (len > kMaxKeptLineBytes - *kept) return false;
  char *copy = strdup(line);
  if (copy) {
    c->lines[c->n++] = copy;
    *kept += len;
  }
  return true;
}

bool ieq2(const char *s, char a, char b) {
  auto up = [](char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; };
  if (s[0] == '\0') return false;
  return up(s[0]) == a && up(s[1]) == b;
}

// The number of a tag of ours at the start of line ("EJ0042 ..."), or -1.
int tag_number(const char *line) {
  if (line[0] != 'E' || line[1] != 'J') return -1;
  int n = 0;
  for (std::size_t i = 2; i < kTagLen; i++) {
    if (line[i] < '0' || line[i] > '9') return -1;
    n = n * 10 + (line[i] - '0');
  }
  return line[kTagLen] == ' ' ? n : -1;
}

// Status words are case-insensitive in IMAP: "no" is a NO. Anything that
// is none of the three counts as OK.
int status_of(const char *w) {
  if (ieq2(w, 'O', 'K')) return 0;
  if (ieq2(w, 'N', 'O')) return 1;
  if (ieq2(w, 'B', 'A') && (w[2] == 'D' || w[2] == 'd')) return 2;
  return 0;
}

}  // namespace

void cmd_init(EjCmd *c, EjConn *conn) {
  c->c = conn;
  c->n = 0;
  std::memset(c->lines, 0, sizeof c->lines);
  std::memset(c->tag, 0, sizeof c->tag);
  c->result = 0;
  c->lit = nullptr;
  c->lit_len = 0;
  c->completion[0] = '\0';
}

void cmd_free(EjCmd *c) {
  free_lines(c);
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
  return ej_send(c->c, bytes, len);
}

void conn_read_failure(const EjConn *c) {
  switch (c->reader.overflow) {
    case Overflow::kLine:
      set_err("server sent a line longer than %zu bytes", kLineCap - 1);
      return;
    case Overflow::kLiterals:
      set_err("server sent more than %zu MB of literal data in one response", c->reader.literal_limit >> 20);
      return;
    case Overflow::kRecords:
      set_err("server sent more than %lld responses to one command", static_cast<long long>(c->reader.record_limit));
      return;
    case Overflow::kLines:
      set_err("server sent more than %zu MB of response lines to one command", kMaxKeptLineBytes >> 20);
      return;
    case Overflow::kNone:
      break;
  }
  if (c->too_slow) {
    set_err("server stalled: no complete response and under %zu KB received in %d s", kProgressBytes >> 10,
            c->recv_timeout_s);
  } else if (c->timed_out) {
    set_err("server stalled: nothing received for %d s", c->recv_timeout_s);
  } else {
    set_err("connection closed by server");
  }
}

void conn_note_capabilities(EjConn *c, std::string_view text) {
  std::size_t at = text.find("CAPABILITY ");
  if (at == std::string_view::npos) return;
  text.remove_prefix(at + 11);
  std::size_t end = text.find(']');
  if (end != std::string_view::npos) text = text.substr(0, end);
  std::string caps = " ";
  for (char ch : text) caps += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  caps += ' ';
  c->caps = std::move(caps);
}

bool conn_has_capability(const EjConn *c, std::string_view cap) {
  std::string want = " ";
  for (char ch : cap) want += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  want += ' ';
  return c->caps.find(want) != std::string::npos;
}

int conn_read_greeting(EjConn *conn) {
  std::lock_guard<std::mutex> hold(conn->io);
  EjReader *r = &conn->reader;
  // What came first is looked at before a line is waited for: a TLS server
  // on this port, or something that is no IMAP server, may send bytes
  // without a line end and then nothing more.
  if (!conn->use_tls && reader_peek(r, 0) >= 0) {
    const uint8_t *b = r->buf + r->pos;
    std::size_t n = r->len - r->pos;
    // A TLS record: content type handshake (22) or alert (21), version 3.x.
    if (n >= 2 && (b[0] == 0x16 || b[0] == 0x15) && b[1] == 0x03) return kGreetingTls;
    // Any text begins with a printable character, and none holds a NUL.
    if (b[0] < 0x20 || b[0] >= 0x7f) return kGreetingBinary;
    for (std::size_t i = 0; i < n && b[i] != '\n'; i++)
      if (b[i] == 0) return kGreetingBinary;
  }
  return reader_read_record(r, conn->line, kLineCap);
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

CmdPipeline::CmdPipeline(EjConn *c) : c_(c), hold_(c->io) {}

CmdPipeline::~CmdPipeline() {
  if (!flight_.empty()) c_->dead = 1;
}

int CmdPipeline::send(std::string_view text) {
  if (c_->dead) {
    set_err("connection lost");
    return -1;
  }
  std::size_t cap = text.size() + 16;
  char *cmdline = static_cast<char *>(std::malloc(cap));
  if (!cmdline) {
    set_err("oom");
    return -1;
  }
  next_tag();
  int id = s_tag_n;
  int len = std::snprintf(cmdline, cap, "%s %.*s\r\n", s_tag, static_cast<int>(text.size()), text.data());
  int sent = ej_send(c_, cmdline, static_cast<std::size_t>(len));
  int e = errno;
  // A login line carries a secret: clear it before the memory goes back
  // (explicit_bzero, which the compiler may not drop before the free).
  explicit_bzero(cmdline, static_cast<std::size_t>(len));
  std::free(cmdline);
  if (sent != 0) {
    // Part of the line may have gone out; what follows cannot be trusted.
    // The text names the lost connection: with commands in flight a send
    // is often what meets a connection the server has dropped first.
    c_->dead = 1;
    set_err("connection lost: send failed: %s", std::strerror(e));
    return -1;
  }
  flight_.push_back(id);
  return id;
}

int CmdPipeline::send_open(std::string_view text) {
  if (c_->dead) {
    set_err("connection lost");
    return -1;
  }
  next_tag();
  int id = s_tag_n;
  std::string head(s_tag);
  head += ' ';
  head += text;
  flight_.push_back(id);
  if (send_more(head) != 0) return -1;
  return id;
}

int CmdPipeline::send_more(std::string_view bytes, bool literal) {
  if (c_->dead) {
    set_err("connection lost");
    return -1;
  }
  if (bytes.empty()) return 0;
  if (literal) trace_note(c_, "[" + std::to_string(bytes.size()) + " bytes]");
  int sent = literal ? ej_send_untraced(c_, bytes.data(), bytes.size()) : ej_send(c_, bytes.data(), bytes.size());
  if (sent != 0) {
    int e = errno;
    // Part of the command may have gone out; what follows cannot be trusted.
    c_->dead = 1;
    set_err("connection lost: send failed: %s", std::strerror(e));
    return -1;
  }
  return 0;
}

int CmdPipeline::next(Done *done, const RecordHandler &on_record, LiteralSink *sink) {
  EjReader *r = &c_->reader;
  // A server that keeps answering without ever completing what was asked
  // is stopped: the connection cannot be kept in step after that.
  if (++since_done_ > record_limit_) r->overflow = Overflow::kRecords;
  r->record_limit = record_limit_;
  if (r->overflow != Overflow::kNone || reader_read_record(r, c_->line, kLineCap, sink) != 0) {
    if (r->overflow != Overflow::kNone) c_->dead = 1;
    conn_read_failure(c_);
    return -1;
  }
  const char *line = c_->line;
  int tag = tag_number(line);
  if (tag >= 0) {
    for (std::size_t i = 0; i < flight_.size(); i++) {
      if (flight_[i] != tag) continue;
      flight_.erase(flight_.begin() + static_cast<std::ptrdiff_t>(i));
      since_done_ = 0;
      done->id = tag;
      done->result = status_of(line + kTagLen + 1);
      done->line = line;
      return 1;
    }
  }
  if (on_record) on_record(line, reinterpret_cast<const char *>(r->pay), r->pay_len);
  return 0;
}

int CmdPipeline::run(EjCmd *c, std::string_view text, const CmdOptions &opt) {
  EjReader *r = &c_->reader;
  r->literal_limit = opt.message ? kMaxRecordLiterals : kMaxAnswerLiterals;
  int rc = run_one(c, text, opt);
  r->literal_limit = kMaxAnswerLiterals;
  return rc;
}

int CmdPipeline::run_one(EjCmd *c, std::string_view text, const CmdOptions &opt) {
  free_lines(c);
  c->result = 0;
  c->lit = nullptr;
  c->lit_len = 0;
  int id = send(text);
  if (id < 0) return -1;
  std::memcpy(c->tag, s_tag, kTagLen);
  c->tag[kTagLen] = '\0';
  EjReader *r = &c_->reader;
  int send_errno = 0;
  std::size_t kept = 0;
  auto other = [&](const char *line, const char *lit, std::size_t lit_len) {
    if (lit_len > 0) {
      c->lit = const_cast<char *>(lit);
      c->lit_len = lit_len;
    }
    if (opt.on_record) {
      opt.on_record(line, lit, lit_len);
    } else if (!keep_line(c, line, &kept)) {
      r->overflow = Overflow::kLines;
    }
    if (opt.cancel_continuations && line[0] == '+') {
      static const char kEmpty[] = "\r\n";
      if (!send_errno && ej_send(c_, kEmpty, 2) != 0) send_errno = errno ? errno : EIO;
    }
  };
  for (;;) {
    Done done;
    int got = next(&done, other, opt.sink);
    // The payload buffer may have moved while a later record grew it; lit
    // always names the current buffer.
    if (c->lit) c->lit = reinterpret_cast<char *>(r->pay);
    if (got < 0) return -1;
    if (r->overflow != Overflow::kNone) {
      c_->dead = 1;
      conn_read_failure(c_);
      return -1;
    }
    if (send_errno) {
      c_->dead = 1;
      set_err("connection lost: send failed: %s", std::strerror(send_errno));
      return -1;
    }
    if (got == 0) continue;
    if (r->pay_len > 0) {
      c->lit = reinterpret_cast<char *>(r->pay);
      c->lit_len = r->pay_len;
    }
    c->result = done.result;
    std::snprintf(c->completion, sizeof c->completion, "%s", done.line.c_str());
    if (done.result == 1) keep_line(c, done.line.c_str(), &kept);
    if (done.id == id) return c->result;
  }
}

int cmd_run(EjCmd *c, std::string_view text, const CmdOptions &opt) {
  // Checked under the lock: a command that waited for another thread's
  // command must not go out on the connection that one found dead.
  CmdPipeline p(c->c);
  return p.run(c, text, opt);
}

std::vector<std::string> imap_uid_set_pieces(const uint32_t *uids, std::size_t n, std::size_t max_text,
                                             std::size_t max_uids) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t cur_uids = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j + 1 < n && uids[j + 1] == uids[j] + 1 && j + 1 - i < max_uids) j++;
    std::string run = std::to_string(uids[i]);
    if (j > i) run += ":" + std::to_string(uids[j]);
    std::size_t count = j - i + 1;
    if (!cur.empty() && (cur_uids + count > max_uids || cur.size() + 1 + run.size() > max_text)) {
      out.push_back(std::move(cur));
      cur.clear();
      cur_uids = 0;
    }
    if (!cur.empty()) cur += ',';
    cur += run;
    cur_uids += count;
    i = j + 1;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string imap_uid_set(const uint32_t *u, std::size_t n) {
  std::vector<std::string> one = imap_uid_set_pieces(u, n, SIZE_MAX, SIZE_MAX);
  return one.empty() ? std::string() : std::move(one.front());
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
