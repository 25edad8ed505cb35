// The all.mbox record format (mboxrd): the "From ADDR DATE" separator line,
// the streaming encoder that turns one message into the body of its record,
// and the splitter that reads the records of such a file back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ej::exporter {

// The sender used when a From header gives no single plain address.
inline constexpr std::string_view kMboxNoSender = "MAILER-DAEMON";

// The bare address of a From header value ("Alice <a@x.org>", "a@x.org
// (Alice)", "\"Doe, J\" <j@x>" all give the address; of several mailboxes
// the first), or kMboxNoSender for a group, an empty or unparseable value, or
// an address with spaces, control or non-ASCII bytes.
std::string mbox_sender(std::string_view from_header);

// "From ADDR DATE\n" for a message with this From header and INTERNALDATE
// (Unix seconds, <0 unknown). DATE is UTC in the fixed asctime form
// "Mon Jan  1 10:00:00 2024"; an unknown date gives 1970-01-01 00:00:00.
std::string mbox_separator(std::string_view from_header, int64_t internal_ts);

// Turns the bytes of one message, fed in chunks of any size, into the body of
// its record: CRLF becomes LF (a lone CR stays), every line matching
// ">*From " gets one more '>' in front, and finish() ends the record with a
// newline when the message has none and then one empty line. A CR at the end
// of one chunk and its LF in the next, or a "From " split over chunks, give
// the same bytes as one whole feed. Nothing is allocated but out's growth.
class MboxRecordEncoder {
 public:
  // Appends the encoded bytes of data[len] to out; bytes that decide on
  // what follows (a final CR, a line's opening ">>From") wait in the encoder.
  void feed(const char *data, std::size_t len, std::string &out);
  // Appends what is still waiting, the newline if missing and the empty
  // line; the encoder is then ready for the next record. An empty message
  // gets only the empty line.
  void finish(std::string &out);

 private:
  void flush_prefix(std::string &out);

  bool line_start_ = true;  // at the first byte of a line, matching ">*From "
  std::size_t quotes_ = 0;  // '>' bytes of the line's opening, not yet written
  std::size_t from_ = 0;    // bytes of "From " matched after them, not yet written
  bool cr_ = false;         // the last byte fed was a CR, not yet written
  bool empty_ = true;       // nothing fed since the record began
};

// For tests and recovery tools: the records of an mboxrd text, each with its
// separator line (without LF) and its message bytes with the quoting undone
// and, when crlf is true, every LF turned back into CRLF; the record's
// closing empty line is removed. A message stored without a final line end
// comes back with one (the record cannot tell it from one that had it).
// Bytes before the first separator line are skipped.
struct MboxRecord {
  std::string separator;
  std::string message;
};
std::vector<MboxRecord> mbox_split(std::string_view text, bool crlf);

}  // namespace ej::exporter
