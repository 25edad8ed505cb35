// The pipelined appender: archive messages go to the target folder as
// APPEND commands, several messages a command where the server offers
// MULTIAPPEND, their literals non-synchronising where it offers LITERAL+
// (or LITERAL- for small ones), several commands in flight, and the bytes
// held bounded by a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/command.h"

namespace ej::restore {

// Messages per MULTIAPPEND command, and the bytes one command carries (a
// larger message goes alone).
inline constexpr std::size_t kAppendMessages = 100;
inline constexpr int64_t kAppendBytes = 4 << 20;
// Commands sent and not yet answered, and the message bytes held (queued,
// or sent and not yet answered): enough to keep a link with a round trip
// of tens of milliseconds busy, little enough that a pause or cancel
// drains quickly.
inline constexpr std::size_t kMaxCommandsInFlight = 16;
inline constexpr int64_t kWindowBytes = 32 << 20;
// The largest literal LITERAL- lets a client send without waiting.
inline constexpr std::size_t kLiteralMinusMax = 4096;

// The flags a restore sends for a message: the system flags \Seen,
// \Answered, \Flagged, \Deleted and \Draft in that spelling, and keywords
// that are valid atoms (at most 255 bytes), each once; \Recent, other
// backslash names and anything else are left out.
std::vector<std::string> flags_to_send(const std::vector<std::string> &flags);

// Whether date is an IMAP date-time an APPEND may carry.
bool valid_date_time(std::string_view date);

struct AppendItem {
  uint32_t uid = 0;  // in the archive
  std::string bytes;
  std::vector<std::string> flags;  // as flags_to_send gives them
  std::string date;                // "" for none
};

// A command that completed.
struct AppendDone {
  std::vector<uint32_t> uids;  // the archive UIDs it carried, in order
  int result = 0;              // 0 OK, 1 NO, 2 BAD
  std::string line;            // its tagged line
  int64_t bytes = 0;           // the message bytes it carried
  // APPENDUID, when the server gave it: the folder's UIDVALIDITY and the
  // new messages' UIDs in order (empty otherwise).
  uint32_t uidvalidity = 0;
  std::vector<uint32_t> target_uids;
};

// "[APPENDUID <validity> <uid-set>]" in a tagged line: the UIDs in order
// (at most max of them); false when the line has no such code.
bool parse_appenduid(std::string_view line, uint32_t *validity, std::vector<uint32_t> *uids, std::size_t max);

class Appender {
 public:
  // Appends to folder over pipe; what the server offers is read from the
  // pipeline's connection.
  Appender(ej::core::CmdPipeline &pipe, std::string folder);

  // Whether another message may be queued now (the window has room, or
  // nothing is held at all).
  bool has_room() const;
  // Queues a message; a command goes out once it is full and the window
  // lets it. alone: the message gets a command of its own. -1 with the
  // error set when a send failed.
  int add(AppendItem item, bool alone = false);
  // Sends the command being filled, and whatever the window lets out.
  int flush();
  // Reads one response record and does what it asks (a continuation
  // request gets the next literal). 1 with *done filled when a command
  // completed; 0 for another record; -1 when the connection failed.
  int pump(AppendDone *done);
  // Commands sent whose answer has not come yet.
  std::size_t unanswered() const { return unanswered_; }
  // Nothing queued, nothing in flight.
  bool idle() const { return building_.items.empty() && queued_.empty() && flight_.empty(); }
  // The archive UIDs of the commands in flight or queued, lowest first.
  uint32_t first_pending_uid() const;
  // One past the highest target UID that APPENDUID reported for the
  // commands answered so far, counting only those sent before every
  // command still unanswered (a server carries out one connection's
  // commands in order); 0 while unknown.
  uint32_t settled_uidnext() const { return settled_uidnext_; }

 private:
  struct Command {
    int id = -1;
    std::vector<AppendItem> items;
    std::vector<uint32_t> uids;
    int64_t bytes = 0;
    std::size_t next_item = 0;  // the next literal to send
    bool answered = false;
    uint32_t max_target_uid = 0;
  };

  bool non_sync(std::size_t size) const;
  std::string item_head(const AppendItem &it) const;
  void close_building();
  int send_queued();
  int start(Command &c);
  int go_on(Command &c, bool continued);
  void settle();

  ej::core::CmdPipeline &pipe_;
  std::string folder_;
  bool literal_plus_ = false, literal_minus_ = false, multiappend_ = false;
  Command building_;
  std::deque<Command> queued_;
  std::unordered_map<int, Command> flight_;
  std::deque<int> order_;  // ids in flight (or answered but not settled), oldest first
  int64_t held_bytes_ = 0;
  std::size_t unanswered_ = 0;
  int waiting_ = -1;      // the command waiting for a continuation request
  uint32_t settled_uidnext_ = 0;
};

}  // namespace ej::restore
