// The seeding client's socket handling, response reader (lines and
// literals), command sending with synchronising or LITERAL+ literals, and the
// small set of IMAP commands the test fixtures need.
#include "imap_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace ej::test {

namespace {

// APPENDs in flight at once in append_many. The answers to a window fit in
// any socket buffer, so the server can always write them while we are still
// sending literals, and neither side blocks the other.
constexpr std::size_t kAppendWindow = 32;
// A MULTIAPPEND batch holds at most this many messages and bytes (a
// single bigger message goes alone).
constexpr std::size_t kBatchMessages = 200;
constexpr std::size_t kBatchBytes = std::size_t{32} << 20;
// UIDs per UID STORE / UID EXPUNGE command, keeping lines well inside
// servers' command length limits.
constexpr std::size_t kUidsPerCommand = 1000;

// The cast to unsigned char is needed because toupper has undefined behaviour for negative values,
// which a plain char holding an 8-bit byte can be.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Text that can go out as a quoted string rather than a literal.
bool quotable(std::string_view s) {
  // Iterating as unsigned char makes the 0x80 comparison work where plain char is signed. An empty
  // string passes, so it goes out as a pair of quotes. Backslashes and double quotes pass too,
  // since quote() escapes them.
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80) return false;
  return true;
}

// The size announced by a literal marker "{n}" (or "{n+}") ending line.
std::optional<std::size_t> literal_size(const std::string &line) {
  // The marker has to be the very end of the line, so braces in the middle of a response don't
  // count. For "BODY[] {12}" the digits view is "12"; "{12+}" gives the same after the plus is
  // dropped, and "{}" or "{+}" gives nullopt.
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string::npos) return std::nullopt;
  std::string_view digits(line.data() + open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Ten digits at most keeps the value far below what stoull can hold, so the conversion cannot
  // throw. Whether the size is acceptable is decided in read_response.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<std::size_t>(std::stoull(std::string(digits)));
}

// The number after "[NAME " in a response code, if there is one.
std::optional<std::uint64_t> code_number(const std::string &text, std::string_view name) {
  // The bracket before the name and the space after it make this a whole-word match: looking for
  // UIDNEXT in "* OK [UIDNEXT 7] ok" finds 7. The comparison is case-sensitive.
  std::string key = "[" + std::string(name) + " ";
  std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char *p = text.c_str() + at + key.size();
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 10);
  // No digits after the name, or a number too big for 64 bits, counts as having no code at all
  // rather than as zero.
  if (end == p || errno != 0) return std::nullopt;
  return v;
}

// The UIDs in a "[APPENDUID uidvalidity uid-set]" response code, in order
// ("7:9" for a MULTIAPPEND of three messages).
std::optional<std::vector<std::uint32_t>> appended_uids(const std::string &tagged) {
  // "[APPENDUID 55 7:9,12]" is read as follows: 55 is skipped, the range 7:9 expands to 7, 8, 9,
  // the comma continues the loop, 12 is added and the closing bracket ends it, giving four UIDs.
  // Any departure from that form yields nullopt, so callers get a full list or none.
  std::size_t at = tagged.find("[APPENDUID ");
  if (at == std::string::npos) return std::nullopt;
  const char *p = tagged.c_str() + at + 11;
  char *end = nullptr;
  std::strtoul(p, &end, 10);
  if (end == p || *end != ' ') return std::nullopt;
  std::vector<std::uint32_t> uids;
  for (p = end + 1;; p = end + 1) {
    unsigned long from = std::strtoul(p, &end, 10);
    if (end == p || from == 0 || from > 0xffffffffUL) return std::nullopt;
    unsigned long to = from;
    if (*end == ':') {
      p = end + 1;
      to = std::strtoul(p, &end, 10);
      // The cap on the range width (16777216) stops a garbled answer such as 1:4294967295 from
      // filling memory before the caller can compare counts.
      if (end == p || to < from || to > 0xffffffffUL || to - from > (1u << 24)) return std::nullopt;
    }
    for (unsigned long u = from; u <= to; ++u) uids.push_back(static_cast<std::uint32_t>(u));
    if (*end == ']') return uids;
    if (*end != ',') return std::nullopt;
  }
}

// The result brings its own leading space, and is empty when there are no flags, so message() can
// add it without leaving a double space. "\Seen" and "(\Seen)" both become " (\Seen)".
std::string flag_list(const std::string &flags) {
  if (flags.empty()) return "";
  if (flags.front() == '(') return " " + flags;
  return " (" + flags + ")";
}

// Keeps error texts readable when a server line or UID set is huge: beyond 300 bytes the rest is
// replaced by three dots.
std::string shorten(std::string_view s) {
  constexpr std::size_t kMax = 300;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

}  // namespace

// A command as text pieces with literals between them: texts[i] comes
// before literals[i], and texts has one element more than literals.
struct ImapClient::Command {
  // Starting with one empty piece makes texts.back() valid from the first call, and literal() adds
  // a new empty piece after each literal, which keeps texts one longer than literals.
  std::vector<std::string> texts{std::string()};
  // These are views, not copies: the strings passed in must outlive the sending of the command.
  std::vector<std::string_view> literals;

  Command &text(std::string_view t) {
    texts.back() += t;
    return *this;
  }
  // A string argument: quoted when possible, a literal otherwise.
  Command &string(std::string_view s) {
    if (quotable(s)) return text(quote(s));
    return literal(s);
  }
  Command &literal(std::string_view bytes) {
    literals.push_back(bytes);
    texts.emplace_back();
    return *this;
  }
  // One message of an APPEND: " [(flags)] ["date"] {literal}".
  Command &message(std::string_view bytes, const std::string &flags, const std::string &internal_date) {
    // Each part starts with a space and the literal leaves an empty piece behind, so calls can be
    // chained. Two calls after the folder name give two messages in a single APPEND, the form
    // MULTIAPPEND uses.
    text(flag_list(flags));
    if (!internal_date.empty()) text(" " + quote(internal_date));
    return text(" ").literal(bytes);
  }
};

// Compares the characters just before each marker with key. In "* 1 FETCH (UID 4 BODY[] {12})" the
// marker is at offset 24, and the 7 characters from offset 17 are "BODY[] ", so that literal is
// returned. The pointer refers into this response and is valid only as long as its literals are
// unchanged.
const std::string *ImapResponse::literal_after(std::string_view key) const {
  for (std::size_t i = 0; i < literals.size() && i < literal_at.size(); ++i) {
    std::size_t at = literal_at[i];
    if (at >= key.size() && text.compare(at - key.size(), key.size(), key) == 0)
      return &literals[i];
  }
  return nullptr;
}

ImapClient::ImapClient(int port, const std::string &host, std::chrono::milliseconds timeout)
    : endpoint_(host + ":" + std::to_string(port)), timeout_ms_(timeout.count()) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The port is checked here although it was already narrowed above, so 65536, which narrows to 0,
  // is refused instead of being used. No socket exists yet, so throwing needs no cleanup.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::invalid_argument("ImapClient: need a numeric IPv4 address and a port, got " + endpoint_);

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail(std::string("socket() failed: ") + std::strerror(errno));
  // A constructor that throws does not get its destructor run, so the catch block below has to
  // close the socket for any failure from here on, including a bad greeting.
  try {
    timeval tv{};
    // Splits the milliseconds into whole seconds and the remainder in microseconds: 1500 ms
    // becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // The send timeout also bounds connect().
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Commands end in small writes after big literals; without this, Nagle
    // plus delayed ACKs stall every such write for tens of milliseconds.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    do rc = ::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) fail(std::string("connect failed: ") + std::strerror(errno));

    ImapResponse g = read_response();
    greeting_ = g.text;
    // rfind with position 0 is a prefix test. A server that opens with BYE or PREAUTH is rejected
    // as well, because fixtures expect to log in themselves.
    if (greeting_.rfind("* OK", 0) != 0) fail("unexpected greeting: " + shorten(greeting_));
    // Many servers announce their capabilities in the greeting, which spares a CAPABILITY command
    // before the first use of LITERAL+.
    note_capabilities(greeting_);
  } catch (...) {
    close_socket();
    throw;
  }
}

ImapClient::~ImapClient() { close_socket(); }

// Works because the default member initialisers have already set fd_ to -1, so the assignment
// finds no socket to close.
ImapClient::ImapClient(ImapClient &&other) noexcept { *this = std::move(other); }

ImapClient &ImapClient::operator=(ImapClient &&other) noexcept {
  if (this != &other) {
    close_socket();
    // Setting the source's descriptor to -1 leaves one owner, so its destructor does not close the
    // socket taken over here. The timeouts are options of the socket itself and move along with
    // it.
    fd_ = std::exchange(other.fd_, -1);
    endpoint_ = std::move(other.endpoint_);
    timeout_ms_ = other.timeout_ms_;
    // The buffer and its read position must move together: bytes received but not yet parsed would
    // otherwise be lost or read from the wrong place.
    buf_ = std::move(other.buf_);
    pos_ = std::exchange(other.pos_, 0);
    next_tag_ = other.next_tag_;
    greeting_ = std::move(other.greeting_);
    caps_ = std::move(other.caps_);
    literal_plus_allowed_ = other.literal_plus_allowed_;
    last_line_ = std::move(other.last_line_);
  }
  return *this;
}

// Resetting fd_ makes repeated calls harmless, and sends and receives after it fail with "not
// connected".
void ImapClient::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ImapClient::has_capability(std::string_view cap) const {
  // caps_ holds upper-cased words, so only the argument needs converting here. The match is on the
  // whole word: "LITERAL" does not match "LITERAL+".
  std::string want = upper(cap);
  return std::find(caps_.begin(), caps_.end(), want) != caps_.end();
}

bool ImapClient::literal_plus() const {
  return literal_plus_allowed_ && has_capability("LITERAL+");
}

// Accepts both forms, a code inside a status line and an untagged CAPABILITY response. Text with
// neither leaves the known list alone, which lets callers pass every untagged and tagged response
// through here.
void ImapClient::note_capabilities(const std::string &text) {
  std::string list;
  std::size_t at = text.find("[CAPABILITY ");
  if (at != std::string::npos) {
    std::size_t from = at + 12;
    std::size_t end = text.find(']', from);
    list = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
  } else if (upper(text.substr(0, 13)) == "* CAPABILITY ") {
    list = text.substr(13);
  } else {
    return;
  }
  // A new list replaces the old one instead of adding to it, because servers commonly advertise
  // different capabilities before and after login.
  caps_.clear();
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t sp = list.find(' ', i);
    if (sp == std::string::npos) sp = list.size();
    if (sp > i) caps_.push_back(upper(std::string_view(list).substr(i, sp - i)));
    i = sp + 1;
  }
}

std::string ImapClient::after_last_line() const {
  if (last_line_.empty()) return "";
  return "; last line from the server: " + shorten(last_line_);
}

void ImapClient::fail(const std::string &what) const {
  throw std::runtime_error("IMAP " + endpoint_ + ": " + what);
}

std::string ImapClient::next_tag() { return "t" + std::to_string(++next_tag_); }

// Sends the parts back to back without joining them, so a big literal is not copied just to be
// followed by a short text. A short write is resumed where it stopped. Empty parts are left out,
// and a call with nothing else sends nothing.
void ImapClient::send_all(std::initializer_list<std::string_view> parts) {
  if (fd_ < 0) fail("not connected");
  std::vector<iovec> iov;
  for (std::string_view p : parts)
    if (!p.empty()) iov.push_back({const_cast<char *>(p.data()), p.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, reported below,
    // instead of a SIGPIPE that would end the test process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        fail("send blocked for " + std::to_string(timeout_ms_) + " ms" + after_last_line());
      fail(std::string("send failed: ") + std::strerror(errno) + after_last_line());
    }
    // Skips the parts that went out whole, then trims the one cut short. With parts of 100 and 20
    // bytes and n = 110, the first is skipped, left becomes 10, and the second continues at its
    // byte 10 with 10 to go.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

void ImapClient::send_raw(std::string_view bytes) { send_all({bytes}); }

// Returns at least one byte or throws, so callers can loop on it without checking for an end of
// stream.
std::size_t ImapClient::recv_some(char *dst, std::size_t cap) {
  if (fd_ < 0) fail("not connected");
  for (;;) {
    ssize_t n = ::recv(fd_, dst, cap, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) fail("the server closed the connection" + after_last_line());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      fail("no answer within " + std::to_string(timeout_ms_) + " ms" + after_last_line());
    fail(std::string("receive failed: ") + std::strerror(errno) + after_last_line());
  }
}

void ImapClient::fill() {
  // Drops consumed bytes only when the whole buffer is used up or more than 64 KiB of it is, so
  // that a run of short lines does not move the remaining data each time. This changes pos_, so
  // offsets kept across a call must be relative to it.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > (1u << 16))) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  constexpr std::size_t kChunk = 1 << 16;
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  std::size_t n;
  try {
    n = recv_some(buf_.data() + old, kChunk);
  } catch (...) {
    // Takes back the zero bytes added by the resize; left in place, they would look like received
    // data to the next read.
    buf_.resize(old);
    throw;
  }
  buf_.resize(old + n);
}

std::string ImapClient::read_line() {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no LF
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // The CR is optional, so a bare LF also ends a line. Testing end against pos_ first keeps an
      // empty line from looking at a byte that was already consumed.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      last_line_ = line;
      return line;
    }
    // Remembers how much has been searched, so a long line arriving in pieces is not rescanned
    // from its start. It is counted from pos_ and thus stays right when fill() shifts the buffer.
    scanned = buf_.size() - pos_;
    fill();
  }
}

std::string ImapClient::read_bytes(std::size_t n) {
  // Bytes that fill() read ahead belong to the literal first; the socket is read only for what is
  // missing, and for no more than that, so the line after the literal stays unread.
  std::size_t have = std::min(n, buf_.size() - pos_);
  std::string out = buf_.substr(pos_, have);
  pos_ += have;
  if (have < n) {
    // The buffer is drained; big literals go straight into their string.
    out.resize(n);
    while (have < n) have += recv_some(out.data() + have, n - have);
  }
  return out;
}

// A response goes on as long as its current line ends in a literal marker. "* 1 FETCH (UID 4
// BODY[] {12}" is followed by 12 raw bytes and then the line ")", and text ends up as both lines
// joined. Literal bytes go through read_bytes, so line breaks inside them are not taken for the
// end of a line.
ImapResponse ImapClient::read_response() {
  ImapResponse r;
  std::string line = read_line();
  for (;;) {
    std::optional<std::size_t> n = literal_size(line);
    // The marker's offset in the joined text, so it must be computed before the line is appended.
    std::size_t marker = n ? r.text.size() + line.rfind('{') : 0;
    r.text += line;
    if (!n) return r;
    // Checked before read_bytes allocates the string; a literal of exactly 2147483648 bytes still
    // passes.
    if (*n > (std::size_t{1} << 31)) fail("literal of " + std::to_string(*n) + " bytes is too big: " + shorten(line));
    r.literal_at.push_back(marker);
    r.literals.push_back(read_bytes(*n));
    line = read_line();
  }
}

void ImapClient::finish_tagged(const ImapResponse &r, const std::string &tag,
                               std::string_view what, ImapResult &out) const {
  // For "t5 OK done" the tag is "t5" and the status "OK". A line with no space leaves the status
  // empty and is reported as malformed. out is written only once both checks have passed.
  std::size_t sp = r.text.find(' ');
  std::string got = r.text.substr(0, sp);
  if (!tag.empty() && got != tag)
    fail(std::string(what) + ": expected the answer to " + tag + ", got: " + shorten(r.text));
  std::size_t from = sp == std::string::npos ? r.text.size() : sp + 1;
  std::size_t to = r.text.find(' ', from);
  std::string status = upper(std::string_view(r.text).substr(from, to == std::string::npos ? std::string::npos : to - from));
  if (status != "OK" && status != "NO" && status != "BAD")
    fail(std::string(what) + ": malformed tagged line: " + shorten(r.text));
  out.tagged = r.text;
  out.status = status;
}

ImapResult ImapClient::read_result(const std::string &tag, std::string_view what) {
  ImapResult res;
  for (;;) {
    ImapResponse r = read_response();
    if (r.untagged()) {
      // Has to run before the move below, which empties r.
      note_capabilities(r.text);
      res.untagged.push_back(std::move(r));
      continue;
    }
    // All literals have been sent by the time this is called, so a "+" here means the client and
    // server disagree about where the command ended.
    if (r.continuation())
      fail(std::string(what) + ": unexpected continuation request: " + shorten(r.text));
    finish_tagged(r, tag, what, res);
    note_capabilities(r.text);
    return res;
  }
}

bool ImapClient::send_command(const std::string &tag, const Command &cmd, bool plus,
                              ImapResult *early, std::string_view what) {
  // Piece i is literal i-1, then text i, then the marker of literal i (or
  // the final CRLF); with synchronising literals each marker waits for "+".
  std::string_view previous;
  // LOGIN with a literal password of 3 bytes goes out in two rounds: first the tag, the text and
  // "{3}" with CRLF, then, after the "+", the password followed by the final CRLF. With LITERAL+
  // the marker is "{3+}" and the second round follows without waiting.
  for (std::size_t i = 0; i < cmd.texts.size(); ++i) {
    std::string piece = (i == 0 ? tag + " " : std::string()) + cmd.texts[i];
    bool has_literal = i < cmd.literals.size();
    if (has_literal)
      piece += "{" + std::to_string(cmd.literals[i].size()) + (plus ? "+}\r\n" : "}\r\n");
    else
      piece += "\r\n";
    send_all({previous, piece});
    if (!has_literal) break;
    previous = cmd.literals[i];
    // early is not touched when plus is set, which is why append_many may pass a null pointer.
    if (plus) continue;
    for (;;) {
      ImapResponse r = read_response();
      if (r.continuation()) break;
      if (r.untagged()) {
        note_capabilities(r.text);
        // Servers may send untagged data while the client waits for the "+"; it is kept so that
        // execute can hand it to the caller.
        early->untagged.push_back(std::move(r));
        continue;
      }
      // Refused before the literal: the command is over and the literal
      // must not be sent.
      finish_tagged(r, tag, what, *early);
      return false;
    }
  }
  return true;
}

ImapResult ImapClient::execute(const Command &cmd, std::string_view what) {
  std::string tag = next_tag();
  ImapResult early;
  // A refusal before a literal is already the tagged answer; waiting in read_result for another
  // one would end in a timeout.
  if (!send_command(tag, cmd, literal_plus(), &early, what)) return early;
  ImapResult res = read_result(tag, what);
  // Responses seen while sending came first, so the later ones are appended to them to keep the
  // order of arrival.
  if (!early.untagged.empty()) {
    early.untagged.insert(early.untagged.end(), std::make_move_iterator(res.untagged.begin()),
                          std::make_move_iterator(res.untagged.end()));
    res.untagged = std::move(early.untagged);
  }
  return res;
}

ImapResult ImapClient::run(std::string_view command) {
  Command cmd;
  // The text goes out unchanged, without quoting or escaping, so the caller must already have
  // formed its arguments.
  cmd.text(command);
  return execute(cmd, shorten(command));
}

ImapResult ImapClient::command(std::string_view command) {
  ImapResult res = run(command);
  if (!res.ok()) fail(shorten(command) + " failed: " + res.tagged);
  return res;
}

ImapResult ImapClient::try_login(const std::string &user, const std::string &pass) {
  Command cmd;
  cmd.text("LOGIN ").string(user).text(" ").string(pass);
  // The description used in error texts names the user but not the password.
  return execute(cmd, "LOGIN as " + user);
}

void ImapClient::login(const std::string &user, const std::string &pass) {
  ImapResult res = try_login(user, pass);
  if (!res.ok()) fail("LOGIN as " + user + " failed: " + res.tagged);
}

void ImapClient::create_folder(const std::string &folder) {
  Command cmd;
  cmd.text("CREATE ").string(folder);
  std::string what = "CREATE " + folder;
  ImapResult res = execute(cmd, what);
  if (!res.ok()) fail(what + " failed: " + res.tagged);
}

void ImapClient::delete_folder(const std::string &folder) {
  Command cmd;
  cmd.text("DELETE ").string(folder);
  std::string what = "DELETE " + folder;
  ImapResult res = execute(cmd, what);
  if (!res.ok()) fail(what + " failed: " + res.tagged);
}

MailboxStatus ImapClient::select(const std::string &folder) {
  Command cmd;
  cmd.text("SELECT ").string(folder);
  std::string what = "SELECT " + folder;
  ImapResult res = execute(cmd, what);
  if (!res.ok()) fail(what + " failed: " + res.tagged);
  MailboxStatus st;
  for (const ImapResponse &r : res.untagged) {
    // These values come in status lines such as "* OK [UIDNEXT 7]". One the server does not report
    // stays 0.
    if (auto v = code_number(r.text, "UIDVALIDITY")) st.uidvalidity = static_cast<std::uint32_t>(*v);
    if (auto v = code_number(r.text, "UIDNEXT")) st.uidnext = static_cast<std::uint32_t>(*v);
    // The search starts after "* ", so for "* 12 EXISTS" it finds the space at offset 4: the rest
    // is " EXISTS" and the characters between are "12". Requiring the rest to match exactly keeps
    // other text away from stoul.
    std::size_t sp = r.text.find(' ', 2);
    if (sp != std::string::npos && upper(r.text.substr(sp)) == " EXISTS")
      st.exists = static_cast<std::uint32_t>(std::stoul(r.text.substr(2, sp - 2)));
  }
  return st;
}

std::uint32_t ImapClient::append(const std::string &folder, std::string_view message,
                                 const std::string &flags, const std::string &internal_date) {
  Command cmd;
  cmd.text("APPEND ").string(folder).message(message, flags, internal_date);
  std::string what = "APPEND to " + folder;
  ImapResult res = execute(cmd, what);
  if (!res.ok()) fail(what + " failed: " + res.tagged);
  std::optional<std::vector<std::uint32_t>> uids = appended_uids(res.tagged);
  // A server without UIDPLUS normally gives no APPENDUID, so this throws even though the message
  // was stored.
  if (!uids || uids->size() != 1) fail(what + ": no [APPENDUID uidvalidity uid] in: " + res.tagged);
  return uids->front();
}

std::vector<std::uint32_t> ImapClient::append_many(const std::string &folder,
                                                   const std::vector<std::string> &messages) {
  std::vector<AppendItem> items;
  items.reserve(messages.size());
  // The items hold views of the caller's strings, which stay alive until the call below returns.
  for (const std::string &m : messages) items.push_back({m, "", ""});
  return append_many(folder, items);
}

std::vector<std::uint32_t> ImapClient::append_many(const std::string &folder, const std::vector<AppendItem> &messages) {
  std::vector<std::uint32_t> uids;
  // Pipelining needs literals that don't wait for a "+". Without them each message is a full round
  // trip, and a failure throws at once, leaving the earlier messages in the folder.
  if (!literal_plus()) {
    for (const AppendItem &m : messages) uids.push_back(append(folder, m.message, m.flags, m.internal_date));
    return uids;
  }
  // Batches of messages, one APPEND command each: with MULTIAPPEND a batch
  // is one transaction on the server, which matters because Dovecot's
  // maildir re-reads the folder's whole UID list once per transaction.
  struct Batch {
    std::size_t first, count;
  };
  std::vector<Batch> batches;
  const bool multi = has_capability("MULTIAPPEND");
  for (std::size_t i = 0; i < messages.size();) {
    Batch b{i, 0};
    std::size_t bytes = 0;
    // The do loop takes one message before testing the limits, so an oversized message still gets
    // a batch and the outer loop makes progress. 450 small messages become batches of 200, 200 and
    // 50; without MULTIAPPEND each batch holds one.
    do bytes += messages[i + b.count++].message.size();
    while (multi && i + b.count < messages.size() && b.count < kBatchMessages &&
           bytes + messages[i + b.count].message.size() <= kBatchBytes);
    batches.push_back(b);
    i += b.count;
  }

  uids.assign(messages.size(), 0);
  std::string what = "APPEND to " + folder;
  std::unordered_map<std::string, std::size_t> pending;  // tag -> batch index
  std::size_t next = 0;
  std::string error;
  // Runs until all answers are in. With 40 batches, 32 are sent first, then each answer read makes
  // room for one more. Once error is set nothing new is sent, but the pending answers are still
  // read, so they are not mistaken for answers to a later command.
  while (!pending.empty() || (error.empty() && next < batches.size())) {
    while (error.empty() && next < batches.size() && pending.size() < kAppendWindow) {
      Command cmd;
      cmd.text("APPEND ").string(folder);
      for (std::size_t k = 0; k < batches[next].count; ++k) {
        const AppendItem &m = messages[batches[next].first + k];
        cmd.message(m.message, m.flags, m.internal_date);
      }
      std::string tag = next_tag();
      send_command(tag, cmd, true, nullptr, what);
      pending.emplace(tag, next++);
    }
    // The empty tag accepts whichever command is answered next; the map then finds its batch, so
    // the order of answers does not matter.
    ImapResult res = read_result("", what);
    std::string tag = res.tagged.substr(0, res.tagged.find(' '));
    auto it = pending.find(tag);
    if (it == pending.end()) fail(what + ": answer for a tag never sent: " + res.tagged);
    // The reference is into batches, not into the map, so it survives the erase that follows.
    const Batch &b = batches[it->second];
    pending.erase(it);
    std::optional<std::vector<std::uint32_t>> got = appended_uids(res.tagged);
    // An OK whose UID count differs from the batch size is a failure too, since the UIDs could not
    // be assigned to messages. Only the first error is kept for the report.
    if (!res.ok() || !got || got->size() != b.count) {
      if (error.empty())
        error = what + " (messages " + std::to_string(b.first) + " to " + std::to_string(b.first + b.count - 1) +
                " of " + std::to_string(messages.size()) + ") failed: " + res.tagged;
      continue;
    }
    // Writing at the batch's first index puts the UIDs in the order of the messages, whatever
    // order the batches were answered in.
    std::copy(got->begin(), got->end(), uids.begin() + static_cast<std::ptrdiff_t>(b.first));
  }
  if (!error.empty()) fail(error);
  return uids;
}

std::vector<std::uint32_t> ImapClient::uid_search(std::string_view criteria) {
  ImapResult res = command("UID SEARCH " + std::string(criteria));
  std::vector<std::uint32_t> uids;
  for (const ImapResponse &r : res.untagged) {
    // A bare "* SEARCH" is a valid answer meaning no match. The test of the ninth character
    // rejects longer words that merely begin the same way.
    if (upper(r.text.substr(0, 8)) != "* SEARCH" || (r.text.size() > 8 && r.text[8] != ' ')) continue;
    std::size_t i = 8;
    while (i < r.text.size()) {
      while (i < r.text.size() && r.text[i] == ' ') ++i;
      std::size_t j = i;
      while (j < r.text.size() && std::isdigit(static_cast<unsigned char>(r.text[j]))) ++j;
      if (j > i) uids.push_back(static_cast<std::uint32_t>(std::stoul(r.text.substr(i, j - i))));
      // Moves past the character that ended the number, or past one that is not a digit, so the
      // loop advances even on unexpected text.
      i = j + 1;
    }
  }
  // Servers need not list matches in order; expunge_uids and other callers get them ascending.
  std::sort(uids.begin(), uids.end());
  return uids;
}

void ImapClient::expunge_uids(const std::vector<std::uint32_t> &uids) {
  // Sorted and without duplicates, so that it can be compared directly with what the server finds.
  // An empty list produces no sets and sends no command.
  std::vector<std::uint32_t> want = uids;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> sets;
  for (std::size_t i = 0; i < want.size(); i += kUidsPerCommand) {
    std::size_t end = std::min(want.size(), i + kUidsPerCommand);
    sets.push_back(uid_set(std::vector<std::uint32_t>(want.begin() + static_cast<std::ptrdiff_t>(i),
                                                      want.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  // STORE ignores UIDs that are not there, so check first: a test that
  // means to punch a gap where there is no message has a bug.
  std::vector<std::uint32_t> present;
  // All sets are checked before the first STORE, so a missing UID in the last set throws before
  // any message has been flagged.
  for (const std::string &set : sets) {
    std::vector<std::uint32_t> found = uid_search("UID " + set);
    present.insert(present.end(), found.begin(), found.end());
  }
  std::sort(present.begin(), present.end());
  if (present != want) {
    std::vector<std::uint32_t> missing;
    std::set_difference(want.begin(), want.end(), present.begin(), present.end(), std::back_inserter(missing));
    fail("cannot expunge UIDs " + shorten(uid_set(missing)) + ": not in the selected folder");
  }
  bool uidplus = has_capability("UIDPLUS");
  for (const std::string &set : sets) {
    command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)");
    if (uidplus) command("UID EXPUNGE " + set);
  }
  // Plain EXPUNGE takes no UIDs and removes every message marked \Deleted in the folder, so it is
  // sent once, after all the sets have been flagged.
  if (!uidplus && !sets.empty()) command("EXPUNGE");
}

std::string ImapClient::fetch_raw(std::uint32_t uid) {
  // PEEK fetches the body without setting \Seen, so reading a message does not change the state
  // under test.
  std::string what = "UID FETCH " + std::to_string(uid) + " BODY.PEEK[]";
  ImapResult res = command(what);
  for (const ImapResponse &r : res.untagged) {
    const std::string *body = r.literal_after("BODY[] ");
    if (body == nullptr) continue;
    // The attributes may come in either order, so UID is looked for in the whole text, on both
    // sides of the body. It must follow a parenthesis or a space, so that a longer word ending in
    // UID is passed over.
    std::size_t at = r.text.find("UID ");
    while (at != std::string::npos && at > 0 && r.text[at - 1] != '(' && r.text[at - 1] != ' ')
      at = r.text.find("UID ", at + 1);
    if (at == std::string::npos) continue;
    // Comparing the number skips FETCH responses about other messages. If none matches, the OK
    // result still ends in the error below, because servers answer OK when a UID does not exist.
    if (std::strtoul(r.text.c_str() + at + 4, nullptr, 10) == uid) return *body;
  }
  fail(what + ": no such message in the selected folder (" + res.tagged + ")");
}

void ImapClient::logout() {
  // Makes a second logout a no-op instead of an error.
  if (fd_ < 0) return;
  try {
    command("LOGOUT");
  } catch (...) {
    // The socket is closed even when the server refuses or drops the connection; the error still
    // reaches the caller.
    close_socket();
    throw;
  }
  close_socket();
}

std::string ImapClient::quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Checked while building, so a forbidden character throws instead of breaking the command line
    // in two. Callers with such text use Command::string, which falls back to a literal.
    if (c == '\r' || c == '\n' || c == '\0')
      throw std::invalid_argument("a quoted IMAP string cannot hold CR, LF or NUL");
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Takes its argument by value because it sorts it. {7, 3, 1, 2, 3} is first reduced to 1, 2, 3, 7;
// the run from 1 to 3 is written "1:3" and the lone 7 follows after a comma. An empty input gives
// an empty string.
std::string ImapClient::uid_set(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    // j moves to the last UID of the consecutive run starting at i. At the largest 32-bit value
    // the + 1 wraps to 0, which cannot equal a later element of an ascending list.
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace ej::test
