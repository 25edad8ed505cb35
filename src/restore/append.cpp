// The pipelined appender. A command is written in parts: its line up to the
// first literal, the literal's bytes, the next message's flags, date and
// literal size, ... and the closing line end. A non-synchronising literal
// follows its size at once; a synchronising one waits for the server's
// continuation request, and no other command may go out while one waits,
// since the bytes the server expects next are that literal's.
#include "restore/append.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/dates.h"
#include "core/error.h"
#include "core/numbers.h"

namespace ej::restore {

namespace {

// The spelling that goes out for a system flag, whatever case it came in. A backslash flag missing
// here, such as \Recent, is dropped by flags_to_send.
constexpr const char *kSystemFlags[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"};
constexpr std::size_t kMaxKeyword = 255;

// Keywords are written into the flag list unquoted, so a space, a parenthesis or an 8-bit byte
// inside one would break the command line.
bool atom_char(unsigned char ch) {
  if (ch <= 0x20 || ch >= 0x7f) return false;
  return std::strchr("(){%*\"\\]", ch) == nullptr;
}

}  // namespace

// Order is kept and the first spelling of a keyword wins: {"\\seen", "\\Recent", "$Label",
// "$label"} becomes {"\\Seen", "$Label"}.
std::vector<std::string> flags_to_send(const std::vector<std::string> &flags) {
  std::vector<std::string> out;
  auto have = [&](std::string_view f) {
    for (const std::string &o : out)
      if (o.size() == f.size() && strncasecmp(o.data(), f.data(), f.size()) == 0) return true;
    return false;
  };
  for (const std::string &f : flags) {
    std::string chosen;
    if (!f.empty() && f[0] == '\\') {
      for (const char *sys : kSystemFlags)
        if (strcasecmp(f.c_str(), sys) == 0) chosen = sys;
    } else if (!f.empty() && f.size() <= kMaxKeyword &&
               std::all_of(f.begin(), f.end(), [](char ch) { return atom_char(static_cast<unsigned char>(ch)); })) {
      chosen = f;
    }
    if (!chosen.empty() && !have(chosen)) out.push_back(std::move(chosen));
  }
  return out;
}

bool valid_date_time(std::string_view date) { return ej::core::imap_date_time_instant(date) >= 0; }

// "[APPENDUID 7 10:12,15]" gives validity 7 and UIDs 10, 11, 12, 15, or just 10 and 11 with max 2.
// A malformed part returns false with the UIDs read before it still in the list, so the result
// must be checked.
bool parse_appenduid(std::string_view line, uint32_t *validity, std::vector<uint32_t> *uids, std::size_t max) {
  uids->clear();
  std::size_t at = 0;
  for (;;) {
    at = line.find('[', at);
    if (at == std::string_view::npos) return false;
    // 11 is the length of the tag with its space. Another bracketed text before it is passed over.
    if (line.size() - at > 11 && strncasecmp(line.data() + at, "[APPENDUID ", 11) == 0) break;
    at++;
  }
  std::string_view rest = line.substr(at + 11);
  std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return false;
  rest = rest.substr(0, close);
  std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  auto v = ej::core::parse_u32(rest.substr(0, sp));
  if (!v) return false;
  *validity = *v;
  std::string_view set = rest.substr(sp + 1);
  while (!set.empty() && uids->size() < max) {
    std::size_t comma = set.find(',');
    std::string_view part = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    std::size_t colon = part.find(':');
    auto lo = ej::core::parse_uid(part.substr(0, colon));
    auto hi = colon == std::string_view::npos ? lo : ej::core::parse_uid(part.substr(colon + 1));
    if (!lo || !hi) return false;
    // The ends of a range may come in either order: 12:10 reads as 10, 11, 12.
    uint32_t a = std::min(*lo, *hi), b = std::max(*lo, *hi);
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after a range ending at
    // 4294967295.
    for (uint64_t u = a; u <= b && uids->size() < max; u++) uids->push_back(static_cast<uint32_t>(u));
  }
  return true;
}

Appender::Appender(ej::core::CmdPipeline &pipe, std::string folder) : pipe_(pipe), folder_(std::move(folder)) {
  const ej::core::EjConn *c = pipe.conn();
  literal_plus_ = ej::core::conn_has_capability(c, "LITERAL+");
  literal_minus_ = ej::core::conn_has_capability(c, "LITERAL-");
  multiappend_ = ej::core::conn_has_capability(c, "MULTIAPPEND");
}

// item_head announces the literal by this answer and go_on waits by it, so both must ask with the
// same size.
bool Appender::non_sync(std::size_t size) const {
  return literal_plus_ || (literal_minus_ && size <= kLiteralMinusMax);
}

// With two flags and 1200 bytes this gives (\Seen $Label) "date" {1200+} and a line end. The size
// is taken from the bytes, so it must run before go_on releases them.
std::string Appender::item_head(const AppendItem &it) const {
  std::string h;
  if (!it.flags.empty()) {
    h += '(';
    for (std::size_t i = 0; i < it.flags.size(); i++) {
      if (i) h += ' ';
      h += it.flags[i];
    }
    h += ") ";
  }
  if (!it.date.empty()) h += "\"" + it.date + "\" ";
  h += "{" + std::to_string(it.bytes.size()) + (non_sync(it.bytes.size()) ? "+}\r\n" : "}\r\n");
  return h;
}

// The size of the next message is not known here, so the held bytes can pass kWindowBytes by one
// message.
bool Appender::has_room() const {
  std::size_t commands = queued_.size() + flight_.size() + (building_.items.empty() ? 0 : 1);
  if (held_bytes_ == 0) return true;
  return held_bytes_ < kWindowBytes && commands <= kMaxCommandsInFlight;
}

void Appender::close_building() {
  if (building_.items.empty()) return;
  queued_.push_back(std::move(building_));
  building_ = Command{};
}

// The message may stay in the open command until a later add or flush closes it. One larger than
// kAppendBytes is still accepted, and the next add closes its command.
int Appender::add(AppendItem item, bool alone) {
  std::size_t cap = multiappend_ && !alone ? kAppendMessages : 1;
  // Read before the item is moved away below.
  auto size = static_cast<int64_t>(item.bytes.size());
  if (!building_.items.empty() && (building_.items.size() >= cap || building_.bytes + size > kAppendBytes))
    close_building();
  building_.uids.push_back(item.uid);
  building_.bytes += size;
  held_bytes_ += size;
  building_.items.push_back(std::move(item));
  if (alone) close_building();
  return send_queued();
}

// Does not wait for answers: what cannot go out yet is sent from later pump calls.
int Appender::flush() {
  close_building();
  return send_queued();
}

int Appender::send_queued() {
  while (!queued_.empty() && waiting_ < 0 && flight_.size() < kMaxCommandsInFlight) {
    Command c = std::move(queued_.front());
    queued_.pop_front();
    if (start(c) != 0) return -1;
  }
  return 0;
}

// The command needs at least one item. It is moved into flight_ before its literals are sent,
// because pump finds it there when a continuation request arrives.
int Appender::start(Command &c) {
  std::string head = "APPEND \"" + ej::core::imap_quote(folder_) + "\" " + item_head(c.items[0]);
  int id = pipe_.send_open(head);
  if (id < 0) return -1;
  c.id = id;
  order_.push_back(id);
  unanswered_++;
  Command &in = flight_[id] = std::move(c);
  return go_on(in, false);
}

// Sends as far as it may and resumes at next_item. With two synchronising literals, the first call
// only sets waiting_, the first "+" sends literal 1 and the head of message 2, and the second "+"
// sends literal 2 and the line end.
int Appender::go_on(Command &c, bool continued) {
  while (c.next_item < c.items.size()) {
    AppendItem &it = c.items[c.next_item];
    if (!non_sync(it.bytes.size()) && !continued) {
      waiting_ = c.id;
      return 0;
    }
    // One continuation request covers one literal.
    continued = false;
    if (pipe_.send_more(it.bytes, true) != 0) return -1;
    // Sent: only the UIDs are kept until the answer.
    std::string().swap(it.bytes);
    c.next_item++;
    std::string next = c.next_item < c.items.size() ? " " + item_head(c.items[c.next_item]) : std::string("\r\n");
    if (pipe_.send_more(next) != 0) return -1;
  }
  waiting_ = -1;
  c.items.clear();
  return 0;
}

// Answers can arrive out of order, but commands leave in sending order: if 2 is answered before 1,
// it stays in flight_ until 1 is answered too. So settled_uidnext_ never reflects a command with
// an unanswered one ahead of it.
void Appender::settle() {
  while (!order_.empty()) {
    auto it = flight_.find(order_.front());
    if (it == flight_.end() || !it->second.answered) break;
    if (it->second.max_target_uid) settled_uidnext_ = std::max(settled_uidnext_, it->second.max_target_uid + 1);
    flight_.erase(it);
    order_.pop_front();
  }
}

// The lowest source UID still without an answer, whether sent, queued or being built; 0 when there
// is none.
uint32_t Appender::first_pending_uid() const {
  uint32_t low = 0;
  auto see = [&](const Command &c) {
    for (uint32_t u : c.uids)
      if (!low || u < low) low = u;
  };
  for (const auto &[id, c] : flight_)
    if (!c.answered) see(c);
  for (const Command &c : queued_) see(c);
  see(building_);
  return low;
}

// Returns 1 with done filled when a command was answered, 0 when none was, -1 on failure.
int Appender::pump(AppendDone *done) {
  bool continuation = false;
  ej::core::CmdPipeline::Done d;
  // The callback just notes the request; the literal is sent after next has returned.
  int got = pipe_.next(&d, [&](const char *line, const char *, std::size_t) {
    if (line[0] == '+') continuation = true;
  });
  if (got < 0) return -1;
  if (got == 0) {
    if (continuation && waiting_ >= 0) {
      auto it = flight_.find(waiting_);
      if (it != flight_.end() && go_on(it->second, true) != 0) return -1;
      if (send_queued() != 0) return -1;
    }
    return 0;
  }
  auto it = flight_.find(d.id);
  if (it == flight_.end()) return 0;
  Command &c = it->second;
  // A command refused before its literals were all asked for is over.
  if (waiting_ == c.id) waiting_ = -1;
  c.answered = true;
  unanswered_--;
  c.items.clear();
  // Held bytes fall on the answer, not on sending, so has_room limits what is unanswered.
  held_bytes_ -= c.bytes;
  *done = AppendDone{};
  done->uids = c.uids;
  done->result = d.result;
  done->line = d.line;
  done->bytes = c.bytes;
  // No more target UIDs are taken than messages were sent.
  if (d.result == 0 && parse_appenduid(d.line, &done->uidvalidity, &done->target_uids, c.uids.size()) &&
      !done->target_uids.empty())
    c.max_target_uid = *std::max_element(done->target_uids.begin(), done->target_uids.end());
  // Needs max_target_uid set above, and may erase the command, so c must not be used after it. It
  // also frees the places in flight_ that send_queued fills next.
  settle();
  if (send_queued() != 0) return -1;
  return 1;
}

}  // namespace ej::restore
