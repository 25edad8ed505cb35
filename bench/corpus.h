// Synthetic mail for the benchmarks and the demo: a deterministic generator
// of RFC 5322 messages with a realistic mix of MIME structures, encodings and
// sizes, one message at a time or as a whole corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ej::bench {

struct CorpusOptions {
  std::uint64_t seed = 1;
  std::size_t count = 10000;
  // Every message's whole size lies in [min_bytes, max_bytes]. Within it the
  // sizes follow mail: most messages 2-20 KB, those with attachments mostly
  // 10 KB-600 KB and a few up to 2 MB. With min_bytes == max_bytes every
  // message is exactly that size. max_bytes must be at least kMinMaxBytes.
  std::size_t min_bytes = 1024, max_bytes = 2 * 1024 * 1024;
  // 2020-01-01 UTC. Message i's internal date falls in the i-th of count equal
  // slots of the ~3 years that follow, so dates rise with the index.
  std::int64_t first_date = 1577836800;
};

inline constexpr std::size_t kMinMaxBytes = 2048;

struct CorpusMessage {
  enum class Kind { kPlain, kAlternative, kMixed, kHtmlOnly, kForwarded };

  std::string raw;            // RFC 5322, CRLF line ends, no NUL, never empty
  std::string internal_date;  // for APPEND: "05-Mar-2024 10:00:00 +0000"
  std::int64_t internal_time = 0;  // the same instant in Unix seconds
  Kind kind = Kind::kPlain;
  // Attachment parts anywhere in the message, the forwarded message's
  // included. kMixed has 1-3; kForwarded has them when the message it
  // forwards has; the other kinds have none.
  std::size_t attachments = 0;
  bool has_attachment = false;  // attachments > 0
  // The top-level header values as written, unfolded (each fold's CRLF
  // removed, the white space after it kept), encoded words left encoded.
  std::string from, to, subject;
  std::string subject_text;  // the Subject decoded to UTF-8
  std::string message_id;    // with its angle brackets; unique in a corpus
};

const char *kind_name(CorpusMessage::Kind kind);

// Throws std::invalid_argument when o cannot be generated: min_bytes above
// max_bytes, max_bytes below kMinMaxBytes, or a first_date before 1970 or
// so late that the dates would leave four-digit years.
void check_options(const CorpusOptions &o);

// Message index of the corpus that o describes, generated on its own, in
// time proportional to its size: make_corpus(o)[index] byte for byte. An
// index at or past o.count continues the dates past the ~3 years. Throws
// what check_options throws.
CorpusMessage make_message(const CorpusOptions &o, std::size_t index);

// All o.count messages. A large corpus is large (10,000 messages at the
// default sizes are ~590 MB); callers that only pass messages on should loop
// over make_message instead.
std::vector<CorpusMessage> make_corpus(const CorpusOptions &o);

}  // namespace ej::bench
