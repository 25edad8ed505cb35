// The tagged command engine on the connection: commands are sent with tags
// and matched to their tagged completions, several may be in flight
// (CmdPipeline), and the records in between go to whoever asked. A command
// record (EjCmd) collects the untagged lines and literal data of one command
// at a time for the callers that want them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/reader.h"

namespace ej::core {

inline constexpr int kMaxLines = 1024;          // at most kMaxLines - 1 kept
inline constexpr std::size_t kCmdTextCap = 8192;  // longer texts allocate once
// The response lines one command may make the engine hold before it
// completes (its responses are bounded by kMaxRecordsPerCommand): past
// either bound the command fails and the connection is given up, so a
// server cannot keep it reading or growing for ever.
inline constexpr std::size_t kMaxKeptLineBytes = std::size_t{16} << 20;

struct EjCmd {
  EjConn *c;
  int n;
  char *lines[kMaxLines];
  char tag[8];
  int result;
  // The literal data of the last record that carried any, in the
  // connection's payload buffer: valid until the next record is read.
  char *lit;
  std::size_t lit_len;
  // The tagged completion line of the last command (cut to fit), where a
  // server may put a response code such as [CAPABILITY ...].
  char completion[512];
};

// Process-wide tag state: the number and text of the last tag issued.
extern int s_tag_n;
extern char s_tag[16];

void cmd_init(EjCmd *c, EjConn *conn);
void cmd_free(EjCmd *c);
const char *next_tag();
int cmd_send_raw(EjCmd *c, const void *bytes, std::size_t len);

// Results: 0 tagged OK (or an unknown status), 1 NO, 2 BAD, -1 failure with
// the last error set ("connection lost", "connection lost: send failed: ...",
// "connection closed by server", the stall text, "oom").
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
  // Literals the sink takes are streamed to it instead of collected.
  LiteralSink *sink = nullptr;
  // The answer carries a whole message: one record's literals may reach
  // kMaxRecordLiterals instead of kMaxAnswerLiterals.
  bool message = false;
};
int cmd_run(EjCmd *c, std::string_view text, const CmdOptions &opt);

// Several commands in flight on one connection. The pipeline holds the
// connection's I/O lock for its whole life, so nothing else is sent or read
// in between; it is meant for the one owner of the connection (the export
// worker). Responses are read record by record: tagged completions of the
// commands in flight are returned, every other record goes to the handler.
// A pipeline destroyed with commands still in flight marks the connection
// dead, since their answers would otherwise be taken for later commands'.
class CmdPipeline {
 public:
  struct Done {
    int id = 0;       // what send() returned for the command
    int result = 0;   // 0 OK (or unknown status), 1 NO, 2 BAD
    std::string line; // the tagged line
  };

  explicit CmdPipeline(EjConn *c);
  ~CmdPipeline();
  CmdPipeline(const CmdPipeline &) = delete;
  CmdPipeline &operator=(const CmdPipeline &) = delete;

  // Sends "<tag> <text>\r\n" without waiting. The command's id, or -1 with
  // "connection lost", "connection lost: send failed: ..." or "oom" set.
  int send(std::string_view text);
  // A command in parts (one that carries literals): sends "<tag> <text>"
  // without a line end, and the command is in flight from here on; the rest
  // of it follows with send_more, the last part ending in CRLF. The text
  // carries no secret. The id, or -1 as for send.
  int send_open(std::string_view text);
  // The next part of the command last opened: the continuation of its
  // line, or with literal true a literal's bytes (the trace shows only
  // their size). 0, or -1 with "connection lost" or "connection lost: send
  // failed: ..." set; a failed send marks the connection dead.
  int send_more(std::string_view bytes, bool literal = false);
  std::size_t in_flight() const { return flight_.size(); }
  // Reads one record. 1: a command in flight completed (*done filled, the
  // command no longer in flight); 0: another record, handed to on_record
  // (which may be empty); -1: no record could be read (the connection
  // closed or stalled; the last error says which).
  int next(Done *done, const RecordHandler &on_record, LiteralSink *sink = nullptr);
  EjConn *conn() const { return c_; }
  // The responses one command of this pipeline may bring, at least
  // kMaxRecordsPerCommand: a command about every message of a folder is
  // allowed about as many as the folder holds.
  void set_record_limit(int64_t n) { record_limit_ = n > kMaxRecordsPerCommand ? n : kMaxRecordsPerCommand; }

  // Runs one command to its completion inside this pipeline, as cmd_run
  // does; nothing else may be in flight.
  int run(EjCmd *c, std::string_view text, const CmdOptions &opt);

 private:
  int run_one(EjCmd *c, std::string_view text, const CmdOptions &opt);
  EjConn *c_;
  std::unique_lock<std::mutex> hold_;
  std::vector<int> flight_;  // tag numbers, oldest first
  int64_t since_done_ = 0;   // records read since the last completion
  int64_t record_limit_ = kMaxRecordsPerCommand;
};

// A heap command record bound to a connection, released with cmd_free.
struct CmdFree {
  void operator()(EjCmd *c) const;
};
using CmdPtr = std::unique_ptr<EjCmd, CmdFree>;
// Null when the record cannot be allocated.
CmdPtr cmd_new(EjConn *conn);

// Reads the one record that opens a connection (the greeting) into
// conn->line, under the I/O lock. 0; -1 when none arrived; on a plain
// connection kGreetingTls when the server's first bytes are a TLS record,
// kGreetingBinary when they begin with a byte no text begins with or hold
// a NUL before the first line end.
inline constexpr int kGreetingTls = -2;
inline constexpr int kGreetingBinary = -3;
int conn_read_greeting(EjConn *conn);

// An IMAP UID set for ascending UIDs, runs compressed: "1:5,7,9:12".
std::string imap_uid_set(const uint32_t *uids, std::size_t n);
// The same set cut into pieces, in order, each at most max_text bytes long
// and naming at most max_uids UIDs (a run longer than that is split).
std::vector<std::string> imap_uid_set_pieces(const uint32_t *uids, std::size_t n, std::size_t max_text,
                                             std::size_t max_uids);

// IMAP quoted-string body: '"' and '\' get a '\' before them, every other
// byte is copied. The caller adds the surrounding quotes.
std::string imap_quote(std::string_view s);

}  // namespace ej::core
