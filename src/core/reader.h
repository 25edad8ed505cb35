// The response reader: turns the transport's byte stream into response
// records, one line each, with the bytes of any IMAP literal taken out of the
// line and either collected in a payload buffer or handed to a sink as they
// arrive. Each connection owns one reader (EjConn::reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ej::core {

struct EjConn;

inline constexpr std::size_t kReaderCap = 262144;
// Capacity of a record line: a line of kLineCap characters or more is an
// error, not cut and carried on (a server could otherwise keep a command
// busy for ever with one endless line).
inline constexpr std::size_t kLineCap = 262144;
// The literal data one response record may make the reader hold (streamed
// literals do not count): a fetched message is at most kMaxRecordLiterals
// large; any other answer (headers, folder names) at most
// kMaxAnswerLiterals. EjReader::literal_limit says which holds.
inline constexpr std::size_t kMaxRecordLiterals = std::size_t{1} << 30;
inline constexpr std::size_t kMaxAnswerLiterals = std::size_t{64} << 20;

// A record is read in time when it completes, or brings this many more
// bytes, within the receive limit of the last such step.
inline constexpr std::size_t kProgressBytes = 4096;

// The responses one command may bring before its completion, unless raised
// for it (CmdPipeline::set_record_limit): a server that keeps answering
// without ever completing what was asked is stopped.
inline constexpr int kMaxRecordsPerCommand = 1000000;

// Why reading a record failed, when the server sent too much rather than
// too little.
enum class Overflow { kNone, kLine, kLiterals, kRecords, kLines };

struct EjReader {
  EjConn *c = nullptr;
  uint8_t buf[kReaderCap];
  std::size_t len = 0;
  std::size_t pos = 0;
  int eof = 0;
  uint8_t *pay = nullptr;
  std::size_t pay_len = 0;
  std::size_t pay_cap = 0;
  // Set when the server sent more than a bound allows; the connection can
  // then not be kept in step and is given up.
  Overflow overflow = Overflow::kNone;
  // The literal data one record may bring (kMaxAnswerLiterals unless a
  // command that fetches a message raises it).
  std::size_t literal_limit = kMaxAnswerLiterals;
  // The responses one command may bring before its completion
  // (kMaxRecordsPerCommand unless a pipeline asking about a whole folder
  // raises it to that folder's size).
  int64_t record_limit = kMaxRecordsPerCommand;
  // While a trace is on: where each literal of the record being read sat
  // in its line, and its size.
  std::vector<std::pair<std::size_t, std::size_t>> trace_literals;
};

// Takes literals whose bytes should not be held in memory (message bodies):
// the reader offers each literal to the sink, and a literal the sink takes
// goes to data() chunk by chunk, straight from the reader's buffer.
class LiteralSink {
 public:
  virtual ~LiteralSink() = default;
  // A literal of count bytes begins; line holds the record's text so far.
  // True takes it: its bytes go to data(), then end(), and never into pay.
  virtual bool begin(std::string_view line, std::size_t count) = 0;
  virtual void data(const uint8_t *bytes, std::size_t n) = 0;
  // complete is false when the stream ended before the literal did.
  virtual void end(bool complete) = 0;
};

// 1 when at least n unread bytes are buffered (reading as needed), else 0.
int reader_need(EjReader *r, std::size_t n);
// The unread byte at offset off, not consumed, or -1.
int reader_peek(EjReader *r, std::size_t off);
// The next unread byte, consumed, or -1.
int reader_get(EjReader *r);
// Reads one record: 0 with the NUL-terminated line in line[cap] and the
// literal data in pay/pay_len; -1 when there is no record, or when the line
// would need cap characters or more, or its literals more than
// literal_limit bytes (overflow set). Literals that sink takes are
// streamed to it instead of collected.
int reader_read_record(EjReader *r, char *line, std::size_t cap, LiteralSink *sink = nullptr);
// Hands the payload buffer (the literal data of the last record read, with
// its NUL) to the caller, who frees it; the reader starts a new one.
uint8_t *reader_take_payload(EjReader *r, std::size_t *len);
// Forgets buffered bytes and the end-of-stream mark (a new connection), and
// releases the payload buffer.
void reader_reset(EjReader *r);

}  // namespace ej::core
