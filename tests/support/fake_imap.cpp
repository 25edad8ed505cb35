// The scripted fake IMAP server. One connection is served at a time; when
// the client closes, the server accepts the next one. Default rules answer
// CAPABILITY, LOGIN, AUTHENTICATE, NOOP and LOGOUT; everything else gets BAD.
#include "fake_imap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ej::test {

namespace {

// The cast matters: toupper is undefined for negative char values, which bytes of 0x80 and up
// would be where char is signed.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Makes one pass over the template, so text that comes in with the tag is never expanded again.
// With tag "a1", "$TAG OK done" becomes "a1 OK done". Near the end, compare sees fewer than four
// characters and simply doesn't match.
std::string fill_tag(const std::string &tmpl, const std::string &tag) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 4, "$TAG") == 0) {
      out += tag;
      i += 4;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// The server side of TLS on one accepted connection.
struct TlsServer {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_net_context net;
  // The config keeps a pointer to this array and doesn't copy it, so the vector must stay alive
  // and unchanged for as long as conf is in use.
  std::vector<int> suites;  // 0-terminated, or empty

  // Every context is initialised up front, so the destructor can free them all even when start()
  // gave up halfway.
  TlsServer() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_net_init(&net);
  }
  // Frees the session before the config it refers to, and the generator before its entropy source.
  // net is left alone because the descriptor belongs to serve(), which closes it.
  ~TlsServer() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // conf and ssl hold pointers to sibling members, so a copy would point into the original object.
  TlsServer(const TlsServer &) = delete;
  TlsServer &operator=(const TlsServer &) = delete;

  static int send_no_signal(void *ctx, const unsigned char *buf, size_t len) {
    int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
    ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }

  // Runs the handshake on fd; false when it fails.
  bool start(int fd, const std::string &cert_file, const std::string &key_file,
             const std::vector<std::string> &suite_names) {
    // Mbed TLS runs its TLS 1.3 cryptography through PSA, which has to be initialised before the
    // handshake.
    psa_crypto_init();
    net.fd = fd;
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&cert, cert_file.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, key_file.c_str(), nullptr, mbedtls_ctr_drbg_random, &drbg) != 0 ||
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
      return false;
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (!suite_names.empty()) {
      bool tls13 = false;
      for (const std::string &name : suite_names) {
        // Names must be ones Mbed TLS knows: an unknown name gives id 0, the value that ends the
        // list.
        suites.push_back(mbedtls_ssl_get_ciphersuite_id(name.c_str()));
        tls13 = tls13 || name.rfind("TLS1-3-", 0) == 0;
      }
      suites.push_back(0);
      mbedtls_ssl_conf_ciphersuites(&conf, suites.data());
      // With only older suites configured, a client that negotiated TLS 1.3 would find no suite in
      // common, so the version is capped to let the handshake settle on 1.2.
      if (!tls13) mbedtls_ssl_conf_max_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_2);
    }
    if (mbedtls_ssl_conf_own_cert(&conf, &cert, &key) != 0 || mbedtls_ssl_setup(&ssl, &conf) != 0) return false;
    // A client that hangs up mid-answer must not end the test process with
    // SIGPIPE: the sends go out with MSG_NOSIGNAL.
    mbedtls_ssl_set_bio(&ssl, &net, send_no_signal, mbedtls_net_recv, nullptr);
    int rc;
    // The socket is blocking, so a WANT result just means calling again; no poll is needed in
    // between.
    while ((rc = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    }
    return rc == 0;
  }
};

// One accepted connection, in clear or, once tls is set, through it.
struct Channel {
  // Borrowed from serve(), which closes it after serve_conn returns.
  int fd;
  std::unique_ptr<TlsServer> tls;

  // Loops because either kind of write may take only part of the buffer. Any result of zero or
  // less counts as failure, and the callers then give up the connection.
  bool send_all(const std::string &b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = tls ? mbedtls_ssl_write(&tls->ssl, reinterpret_cast<const unsigned char *>(b.data() + off),
                                          b.size() - off)
                      : send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Bytes already decrypted wait inside TLS, where poll cannot see them.
  bool pending() const { return tls && mbedtls_ssl_get_bytes_avail(&tls->ssl) > 0; }
  // Returns the number of bytes read, or zero or less once the connection has ended or failed;
  // serve_conn treats both the same way.
  ssize_t recv_some(char *buf, std::size_t cap) {
    if (!tls) return recv(fd, buf, cap, 0);
    for (;;) {
      int n = mbedtls_ssl_read(&tls->ssl, reinterpret_cast<unsigned char *>(buf), cap);
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      // TLS 1.3 tickets arrive as data-less records.
      if (n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
      return n;
    }
  }
};

}  // namespace

FakeImap::FakeImap() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake imap: socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  a.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 8) != 0)
    throw std::runtime_error("fake imap: bind/listen failed");
  socklen_t al = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &al);
  port_ = ntohs(a.sin_port);
  // The destructor writes one byte here and nobody reads it, so from then on each poll that
  // watches the read end returns at once, however deep in the serving code it happens.
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake imap: pipe failed");

  on("CAPABILITY", "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN AUTH=XOAUTH2\r\n$TAG OK CAPABILITY completed\r\n");
  on("LOGIN", "$TAG OK LOGIN completed\r\n");
  on("AUTHENTICATE", "$TAG OK AUTHENTICATE completed\r\n");
  on("NOOP", "$TAG OK NOOP completed\r\n");
  on("LOGOUT", "* BYE logging out\r\n$TAG OK LOGOUT completed\r\n", true);
  // Started last, since serve() uses the listener, the wake pipe and the rules set up above.
  thread_ = std::thread([this] { serve(); });
}

FakeImap::~FakeImap() {
  char b = 'x';
  (void)!write(wake_[1], &b, 1);
  // The thread must be gone before the descriptors are closed, as it still polls them.
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string FakeImap::config(const std::string &extra, const std::string &user) const {
  std::string s = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + ",\"ssl\":0,\"user\":\"" + user + "\"";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// serve_conn copies the greeting and TLS settings when a connection starts, so a change reaches
// the next connection and not the open one.
void FakeImap::set_greeting(std::string bytes, bool close_after) {
  std::lock_guard<std::mutex> g(mu_);
  greeting_ = std::move(bytes);
  greeting_close_ = close_after;
}

void FakeImap::set_tls(std::string cert_file, std::string key_file, bool implicit) {
  std::lock_guard<std::mutex> g(mu_);
  tls_cert_ = std::move(cert_file);
  tls_key_ = std::move(key_file);
  tls_implicit_ = implicit;
}

void FakeImap::set_tls_suites(std::vector<std::string> names) {
  std::lock_guard<std::mutex> g(mu_);
  tls_suites_ = std::move(names);
}

void FakeImap::set_no_delay(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  no_delay_ = on;
}

// Rules are looked up afresh for each line, so a new rule also applies to a connection that is
// already open.
void FakeImap::on(const std::string &verb, Handler h) {
  std::lock_guard<std::mutex> g(mu_);
  std::string v = upper(verb);
  for (auto &r : rules_) {
    if (r.first == v) {
      r.second = std::move(h);
      return;
    }
  }
  rules_.emplace_back(v, std::move(h));
}

void FakeImap::on(const std::string &verb, const std::string &reply_template, bool close_after) {
  on(verb, [reply_template, close_after](const FakeCommand &c) {
    return FakeReply{fill_tag(reply_template, c.tag), close_after, false};
  });
}

std::vector<std::string> FakeImap::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (auto &c : received_) out.push_back(c.line);
  return out;
}

std::vector<FakeCommand> FakeImap::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

// n counts lines since the server was created, over all connections, not lines since this call.
bool FakeImap::wait_lines(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return received_.size() >= n; });
}

// Also true at once when no connection has been accepted yet, so a test should first know that its
// client got through, for instance with wait_lines.
bool FakeImap::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return !open_conn_.load(); });
}

// An exact verb match wins over "*" wherever the two stand in the list. The handler is copied and
// then run without the lock, so it may itself call on() or lines(), which take the same mutex.
FakeReply FakeImap::answer(const FakeCommand &cmd) {
  Handler h, any;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &r : rules_) {
      if (r.first == cmd.verb) h = r.second;
      if (r.first == "*") any = r.second;
    }
  }
  if (!h) h = any;
  if (h) return h(cmd);
  // A line without a tag or verb may be an answer to a continuation request, so it gets no BAD.
  if (cmd.tag.empty() || cmd.verb.empty()) return FakeReply::silent();
  return FakeReply::text(fill_tag("$TAG BAD unknown command\r\n", cmd.tag));
}

void FakeImap::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int no = ++conns_;
    {
      // The flag is atomic, yet it changes under the mutex so that wait_closed cannot miss the
      // change between testing it and going to sleep.
      std::lock_guard<std::mutex> g(mu_);
      open_conn_ = true;
      int one = 1;
      if (no_delay_) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    serve_conn(fd, no);
    close(fd);
    {
      std::lock_guard<std::mutex> g(mu_);
      open_conn_ = false;
    }
    cv_.notify_all();
  }
}

void FakeImap::serve_conn(int fd, int conn_no) {
  std::string greeting, cert, key;
  std::vector<std::string> suites;
  bool greet_close, implicit;
  {
    std::lock_guard<std::mutex> g(mu_);
    greeting = greeting_;
    greet_close = greeting_close_;
    cert = tls_cert_;
    key = tls_key_;
    suites = tls_suites_;
    implicit = tls_implicit_;
  }
  Channel ch{fd, nullptr};
  auto start_tls = [&] {
    ch.tls = std::make_unique<TlsServer>();
    return ch.tls->start(fd, cert, key, suites);
  };
  // With implicit TLS the handshake comes first, so the greeting already travels encrypted.
  if (!cert.empty() && implicit && !start_tls()) return;
  if (!greeting.empty() && !ch.send_all(greeting)) return;
  if (greet_close) return;

  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // When TLS holds decrypted bytes, poll is skipped; both revents are then still 0 and control
    // goes straight to the read.
    if (!ch.pending() && poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    ssize_t n = ch.recv_some(buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // Takes out complete lines and keeps the rest for the next read: "a1 NOOP\r\na2 LOG" yields
    // "a1 NOOP" and leaves "a2 LOG". Literals are not counted, so their content is split and
    // answered as lines too.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FakeCommand cmd;
      cmd.line = line;
      cmd.conn = conn_no;
      std::size_t sp = line.find(' ');
      if (!line.empty() && line[0] != '+' && line[0] != '*') {
        cmd.tag = line.substr(0, sp);
        if (sp != std::string::npos) {
          std::size_t sp2 = line.find(' ', sp + 1);
          // In "a1 login x y" the spaces are at 2 and 8, so the verb is the 8 - 2 - 1 = 5
          // characters from offset 3, stored as "LOGIN".
          cmd.verb = upper(line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1));
        }
      }
      {
        // Recorded before the answer goes out, so a test that has read the reply will find the
        // line in lines().
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back(cmd);
      }
      cv_.notify_all();
      FakeReply r = answer(cmd);
      if (r.drip.count() > 0) {
        for (char b : r.bytes) {
          if (!ch.send_all(std::string(1, b))) return;
          pollfd w{wake_[0], POLLIN, 0};
          // The poll doubles as the pause between bytes: 0 means the time ran out and the next
          // byte is due, anything else ends the connection.
          if (poll(&w, 1, static_cast<int>(r.drip.count())) != 0) return;
        }
      } else if (!r.bytes.empty() && !ch.send_all(r.bytes)) {
        return;
      }
      // A scripted refusal without " OK " leaves the connection in clear, and a session already
      // under TLS is not wrapped again.
      if (cmd.verb == "STARTTLS" && !cert.empty() && !ch.tls && r.bytes.find(" OK ") != std::string::npos) {
        // What the client sent after STARTTLS belongs to the handshake.
        pending.clear();
        if (!start_tls()) return;
      }
      if (r.reset) {
        // Lingering with a zero timeout makes the later close() in serve() send a reset. This only
        // prepares it; r.close is what ends the connection here.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      if (r.close) return;
    }
  }
}

}  // namespace ej::test
