// A scripted IMAP server for protocol tests: listens on 127.0.0.1 on an
// ephemeral port, sends a greeting, answers each command line by rules chosen
// per command, and records every line it receives, byte for byte. It can
// speak TLS, at once or after STARTTLS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ej::test {

// One line received from the client, without its line end.
struct FakeCommand {
  std::string line;
  std::string tag;   // first word ("" for a line without one, such as an
                     // answer to a continuation request)
  std::string verb;  // second word, upper-cased
  int conn = 0;      // which accepted connection (1, 2, ...)
};

// What the server does with a line.
struct FakeReply {
  std::string bytes;   // sent as is, with every "$TAG" replaced by the tag
  bool close = false;  // close the connection after sending
  bool reset = false;  // close with a TCP reset instead (the client's recv fails)
  // When set, the bytes go out one at a time, this long apart (a server
  // that trickles); the client's close or the server's end stops them.
  std::chrono::milliseconds drip{0};
  // The default reply, "nothing": the server stays silent and keeps reading.
  static FakeReply silent() { return {}; }
  static FakeReply text(std::string b) { return {std::move(b), false}; }
  static FakeReply then_close(std::string b) { return {std::move(b), true}; }
  static FakeReply then_reset(std::string b) { return {std::move(b), true, true}; }
  static FakeReply dripped(std::string b, std::chrono::milliseconds every) {
    FakeReply r{std::move(b)};
    r.drip = every;
    return r;
  }
};

class FakeImap {
 public:
  using Handler = std::function<FakeReply(const FakeCommand &)>;

  FakeImap();
  ~FakeImap();
  FakeImap(const FakeImap &) = delete;
  FakeImap &operator=(const FakeImap &) = delete;

  int port() const { return port_; }

  // A plain-TCP configuration for this server, with extra JSON members
  // (such as "\"pass\":\"x\"") appended to host, port, ssl and user.
  std::string config(const std::string &extra = "\"pass\":\"secret\"", const std::string &user = "alice") const;

  // Bytes sent right after accepting; default "* OK fake IMAP ready\r\n".
  // With close_after the connection is closed right after them (an empty
  // greeting with close_after closes at once).
  void set_greeting(std::string bytes, bool close_after = false);

  // Answers lines whose verb equals verb (case-insensitive; "" matches lines
  // without a verb; "*" matches every line no other rule takes). A later
  // rule for the same verb replaces the earlier one.
  void on(const std::string &verb, Handler h);
  void on(const std::string &verb, const std::string &reply_template, bool close_after = false);

  // Speak TLS with this certificate and key (PEM files): from the start
  // when implicit, else after a STARTTLS line whose reply holds " OK " (the
  // reply is sent in clear, then the handshake runs). Lines received after
  // the handshake are recorded as usual.
  void set_tls(std::string cert_file, std::string key_file, bool implicit);
  // The only cipher suites the server accepts (Mbed TLS names, such as
  // "TLS1-3-AES-256-GCM-SHA384"); without a TLS 1.3 suite among them it
  // speaks TLS 1.2 at most. Empty (the default): Mbed TLS's own list.
  void set_tls_suites(std::vector<std::string> names);

  // With true, the server's sends leave at once (TCP_NODELAY on connections
  // accepted from now on), as a server's that writes a whole reply at a
  // time; by default a small reply waits for the ACK of the one before it.
  void set_no_delay(bool on);

  // Every line received so far, in order, across connections.
  std::vector<std::string> lines() const;
  std::vector<FakeCommand> commands() const;
  int connections() const { return conns_.load(); }
  // Waits until at least n lines arrived; false after the timeout.
  bool wait_lines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until the current connection was closed by the client.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void serve();
  void serve_conn(int fd, int conn_no);
  FakeReply answer(const FakeCommand &cmd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> conns_{0};
  std::atomic<bool> open_conn_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string greeting_ = "* OK fake IMAP ready\r\n";
  bool greeting_close_ = false;
  std::string tls_cert_, tls_key_;
  bool tls_implicit_ = false;
  std::vector<std::string> tls_suites_;
  bool no_delay_ = false;
  std::vector<std::pair<std::string, Handler>> rules_;
  std::vector<FakeCommand> received_;
};

}  // namespace ej::test
