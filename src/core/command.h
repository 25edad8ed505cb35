// The tagged command engine: one command at a time on the one connection,
// its untagged response lines and literal data collected in a command record,
// its tagged completion classified as OK, NO or BAD.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "core/reader.h"

namespace ej::core {

inline constexpr int kMaxLines = 1024;          // at most kMaxLines - 1 kept
inline constexpr std::size_t kCmdTextCap = 8192;  // longer texts allocate once

struct EjCmd {
  EjReader r;
  int n;
  char *lines[kMaxLines];
  char tag[8];
  int result;
  char *lit;
  std::size_t lit_len;
  // The record line buffer, kept here so that a command reads its response
  // without allocating.
  char line[kLineCap];
};

// Process-wide tag state: the number and text of the last tag issued.
extern int s_tag_n;
extern char s_tag[16];

void cmd_init(EjCmd *c, EjConn *conn);
void cmd_free(EjCmd *c);
const char *next_tag();
int cmd_send_raw(EjCmd *c, const void *bytes, std::size_t len);

// Results: 0 tagged OK (or an unknown status), 1 NO, 2 BAD, -1 failure with
// the last error set ("connection lost", "send failed: ...",
// "connection closed by server", "oom").
int cmd_exec(EjCmd *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cmd_exec2(EjCmd *c, const char *text);

// Receives each response record other than the tagged completion, with the
// literal data of that record (lit_len 0 when it had none), as it arrives.
using RecordHandler = std::function<void(const char *line, const char *lit, std::size_t lit_len)>;

struct CmdOptions {
  // Answer every continuation request with an empty line. SASL uses this to
  // cancel an exchange whose server challenge it cannot answer, so that the
  // server sends its tagged completion at once.
  bool cancel_continuations = false;
  // When set, records go to the handler instead of into lines, so an answer
  // of any length, each record with its own literal, can be consumed.
  RecordHandler on_record;
};
int cmd_run(EjCmd *c, std::string_view text, const CmdOptions &opt);

// A heap command record bound to a connection, released with cmd_free.
struct CmdFree {
  void operator()(EjCmd *c) const;
};
using CmdPtr = std::unique_ptr<EjCmd, CmdFree>;
// Null when the record cannot be allocated.
CmdPtr cmd_new(EjConn *conn);

// IMAP quoted-string body: '"' and '\' get a '\' before them, every other
// byte is copied. The caller adds the surrounding quotes.
std::string imap_quote(std::string_view s);

}  // namespace ej::core
