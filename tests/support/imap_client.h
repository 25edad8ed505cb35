// A small blocking IMAP client that tests use to seed and inspect a real
// server, independent of the library under test: plain TCP over raw POSIX
// sockets, one command at a time (APPENDs may be pipelined), literals both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ej::test {

// One server response (untagged, continuation request or tagged status) as
// it came off the wire, without its final CRLF. A literal stays in text only
// as its "{n}" marker (the CRLF after the marker is dropped); its bytes are
// in literals, in order.
struct ImapResponse {
  std::string text;
  std::vector<std::string> literals;
  // Offset in text of each literal's "{" marker.
  std::vector<std::size_t> literal_at;

  bool untagged() const { return text.rfind("* ", 0) == 0; }
  bool continuation() const { return !text.empty() && text[0] == '+'; }
  // The literal whose marker follows key directly (key "BODY[] " finds the
  // body in "* 1 FETCH (UID 4 BODY[] {12})"); nullptr when there is none.
  const std::string *literal_after(std::string_view key) const;
};

// The outcome of one tagged command.
struct ImapResult {
  std::vector<ImapResponse> untagged;  // every untagged response, in order
  std::string tagged;                  // the tagged line, tag included
  std::string status;                  // "OK", "NO" or "BAD"
  bool ok() const { return status == "OK"; }
};

// What SELECT reported.
struct MailboxStatus {
  std::uint32_t exists = 0;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0;
};

// Every failure (refused connection, timeout, closed connection, a NO or BAD
// where OK was needed, a response that cannot be parsed) throws
// std::runtime_error whose text names the command and quotes the server's
// line. Strings the caller passes (user, password, folder names) go out as
// quoted strings with \ and " escaped, or as literals when they hold CR, LF,
// NUL or 8-bit bytes; folder names are sent as given, so non-ASCII names must
// already be modified UTF-7.
class ImapClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // Connects and reads the greeting, which must be "* OK". timeout bounds
  // every later send and receive, so a hung server fails the test instead of
  // hanging it.
  explicit ImapClient(int port, const std::string &host = "127.0.0.1",
                      std::chrono::milliseconds timeout = kDefaultTimeout);
  ~ImapClient();  // closes the socket without LOGOUT
  ImapClient(ImapClient &&other) noexcept;
  ImapClient &operator=(ImapClient &&other) noexcept;
  ImapClient(const ImapClient &) = delete;
  ImapClient &operator=(const ImapClient &) = delete;

  const std::string &greeting() const { return greeting_; }
  // Whether the latest capability list seen (greeting, CAPABILITY response,
  // or the code of LOGIN's OK) holds cap, compared case-insensitively.
  bool has_capability(std::string_view cap) const;
  // With false, literals are always synchronising (wait for "+") even when
  // the server advertised LITERAL+; append_many then appends one by one.
  void allow_literal_plus(bool allow) { literal_plus_allowed_ = allow; }

  // Sends "<tag> <command>\r\n" and returns the answer whatever its status.
  ImapResult run(std::string_view command);
  // As run, but throws unless the status is OK.
  ImapResult command(std::string_view command);

  // LOGIN; throws when refused. try_login returns the refusal instead.
  void login(const std::string &user, const std::string &pass);
  ImapResult try_login(const std::string &user, const std::string &pass);

  void create_folder(const std::string &folder);
  void delete_folder(const std::string &folder);
  MailboxStatus select(const std::string &folder);

  // APPENDs message (bytes as given; see Dovecot's note on CRLF) with flags
  // such as "\\Seen \\Flagged" (parentheses optional) and an internal date
  // such as "01-Feb-2020 10:20:30 +0100"; returns the UID from APPENDUID.
  std::uint32_t append(const std::string &folder, std::string_view message,
                       const std::string &flags = "",
                       const std::string &internal_date = "");
  // APPENDs every message and returns their UIDs in order. With LITERAL+
  // the APPENDs are pipelined, and with MULTIAPPEND each command carries a
  // batch of up to 200 messages (32 MB), which the server stores as one
  // transaction: a failure loses its whole batch. After a failure it reads
  // the answers to what was already sent, then throws.
  std::vector<std::uint32_t> append_many(const std::string &folder,
                                         const std::vector<std::string> &messages);
  // The same, each message with its own flags and internal date (as for
  // append; empty for none).
  struct AppendItem {
    std::string_view message;
    std::string flags;
    std::string internal_date;
  };
  std::vector<std::uint32_t> append_many(const std::string &folder, const std::vector<AppendItem> &items);

  // These work on the selected folder.
  std::vector<std::uint32_t> uid_search(std::string_view criteria = "ALL");
  // Marks the UIDs \Deleted and expunges exactly them (UID EXPUNGE when the
  // server has UIDPLUS, so other \Deleted messages stay); throws unless each
  // UID was there to expunge.
  void expunge_uids(const std::vector<std::uint32_t> &uids);
  // UID FETCH uid BODY.PEEK[]: the message's bytes as the server hands them
  // out; throws when there is no such message.
  std::string fetch_raw(std::uint32_t uid);

  // LOGOUT, then closes the socket.
  void logout();

  // Low-level access for scenarios the calls above do not cover (IDLE,
  // AUTHENTICATE): raw bytes out, one response in. The client's own tags
  // are t1, t2, ... in order; raw commands may use any tag, as their answers
  // are read here and not by the calls above.
  void send_raw(std::string_view bytes);
  ImapResponse read_response();

  // "\"...\"" with \ and " escaped; throws std::invalid_argument for text a
  // quoted string cannot carry (CR, LF, NUL).
  static std::string quote(std::string_view text);
  // An ascending, range-compressed UID set: {3, 1, 2, 7} -> "1:3,7".
  static std::string uid_set(std::vector<std::uint32_t> uids);

 private:
  struct Command;

  std::string next_tag();
  void send_all(std::initializer_list<std::string_view> parts);
  std::size_t recv_some(char *dst, std::size_t cap);
  void fill();
  std::string read_line();
  std::string read_bytes(std::size_t n);
  // Sends cmd under tag. With synchronising literals it waits for each "+";
  // when the server answers the tag instead, that answer goes to *early and
  // the result is false.
  bool send_command(const std::string &tag, const Command &cmd, bool plus,
                    ImapResult *early, std::string_view what);
  // Reads up to the tagged line; an empty tag accepts any tag.
  ImapResult read_result(const std::string &tag, std::string_view what);
  void finish_tagged(const ImapResponse &r, const std::string &tag,
                     std::string_view what, ImapResult &out) const;
  ImapResult execute(const Command &cmd, std::string_view what);
  bool literal_plus() const;
  void note_capabilities(const std::string &text);
  std::string after_last_line() const;
  [[noreturn]] void fail(const std::string &what) const;
  void close_socket();

  int fd_ = -1;
  std::string endpoint_;  // "host:port", for error texts
  long long timeout_ms_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;
  unsigned next_tag_ = 0;
  std::string greeting_;
  std::vector<std::string> caps_;  // upper-cased
  bool literal_plus_allowed_ = true;
  std::string last_line_;  // the latest line received, for error texts
};

}  // namespace ej::test
