// The streaming reference fetch: one socket (through one libssl session for
// TLS), one receive buffer, a line reader that hands literal bytes straight
// to write(2), and the four IMAP commands it needs.
#include "stream_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ej::bench {

namespace {

// Session owns the socket, the optional TLS state and one receive buffer, and stream_fetch()
// drives it through a fixed series of commands, finishing each before it sends the next. Received
// bytes enter through fill() alone, and line() and literal() take them from the same window of the
// buffer. A response therefore has to be consumed in wire order: the line that announces a
// literal, exactly that many bytes, then the remainder of the line.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr int kReceiveTimeoutS = 120;
// fill() adds records only while at least this much room is free, so a further record fits whole:
// with the 1048576-byte buffer it goes on while len_ is at most 1032192.
constexpr std::size_t kTlsRecordBytes = 16384;
constexpr std::size_t kTlsReadBufferBytes = std::size_t{256} << 10;

// Call it straight after the failing call, before anything else can change errno.
[[noreturn]] void fail_errno(const std::string &what) {
  throw std::runtime_error("stream_fetch: " + what + ": " + std::strerror(errno));
}

// Puts a backslash before each quote and backslash, as an IMAP quoted string needs: the folder a"b
// is sent as "a\"b".
std::string quoted(const std::string &s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

[[noreturn]] void fail_tls(const std::string &what) {
  // The queue can be empty, for instance when the socket failed and not TLS itself; the default
  // text then stays.
  unsigned long e = ERR_get_error();
  char text[256] = "no reason given";
  if (e) ERR_error_string_n(e, text, sizeof text);
  throw std::runtime_error("stream_fetch: " + what + ": " + text);
}

struct SslCtxFree {
  void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL *p) const { SSL_free(p); }
};

// Closes its descriptor at the end of the scope. A negative value from a failed open is kept, for
// the caller to test with get(), and is not closed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void write_all(int fd, const char *p, std::size_t n, const std::string &path) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_errno("write " + path);
    }
    // write may take only part of the data, so the loop goes on from where it stopped.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The literal size "{n}" at the end of line, or -1.
long long trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return -1;
  std::size_t open = line.rfind('{');
  // At least one digit must stand between the braces: "{}" gives -1, while "BODY[] {42}" gives 42
  // and "{0}" is a valid empty literal.
  if (open == std::string_view::npos || open + 2 > line.size() - 1) return -1;
  long long n = 0;
  for (std::size_t i = open + 1; i + 1 < line.size(); i++) {
    if (line[i] < '0' || line[i] > '9') return -1;
    n = n * 10 + (line[i] - '0');
  }
  return n;
}

// The number after key (such as "UID ") in text, or 0.
std::uint32_t number_after(std::string_view text, std::string_view key) {
  // Only the first occurrence of key counts. 0 can stand for "absent" because IMAP UIDs and
  // sequence numbers start at 1.
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint32_t n = 0;
  for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
    n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
  return n;
}

class Session {
 public:
  explicit Session(const StreamFetchOptions &o) : buf_(kBufferBytes) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) fail_errno("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1)
      throw std::runtime_error("stream_fetch: not a numeric IPv4 address: " + o.host);
    if (connect(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      fail_errno("connect " + o.host + ":" + std::to_string(o.port));
    int one = 1;
    // Commands are short and each waits for its answer, so they should leave at once and not be
    // held back to be merged with later data.
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kReceiveTimeoutS, 0};
    // Set before the TLS handshake so that it bounds that too. A server silent for this long makes
    // the receive fail, which ends the fetch with an exception.
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (o.tls) start_tls(o);
  }
  ~Session() { close(sock_); }
  // The TLS version and cipher suite, or "".
  std::string tls() const {
    if (!ssl_) return "";
    return std::string(SSL_get_version(ssl_.get())) + " " + SSL_get_cipher_name(ssl_.get());
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  std::string line() {
    std::string out;
    for (;;) {
      const char *p = buf_.data() + pos_;
      const void *lf = std::memchr(p, '\n', len_ - pos_);
      if (lf) {
        std::size_t n = static_cast<std::size_t>(static_cast<const char *>(lf) - p);
        out.append(p, n);
        pos_ += n + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      // No line end yet: the partial line is saved first because fill() overwrites the buffer. The
      // CR is dropped only from the joined line, so a CR and LF split across two receives still
      // work.
      out.append(p, len_ - pos_);
      pos_ = len_;
      fill();
    }
  }

  // Hands the next n bytes to sink(data, len) in buffer-sized pieces.
  template <typename Sink>
  void literal(std::uint64_t n, Sink &&sink) {
    while (n > 0) {
      if (pos_ == len_) fill();
      // Never takes more than the literal has left, so the text after it stays for line(). With 30
      // bytes buffered, a literal of 100 goes out as 30 and then up to 70 after a refill.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      sink(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
  }

  void send_command(const std::string &tag, const std::string &command) {
    std::string l = tag + " " + command + "\r\n";
    if (ssl_) {
      std::size_t sent = 0;
      // Without partial-write mode, success means the whole command was written, so no loop is
      // needed here.
      if (SSL_write_ex(ssl_.get(), l.data(), l.size(), &sent) != 1) fail_tls("send " + tag);
      return;
    }
    for (std::size_t off = 0; off < l.size();) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise SIGPIPE
      // could end the process.
      ssize_t n = send(sock_, l.data() + off, l.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("send " + tag);
      }
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads to the tagged line of tag, which must say OK; on_untagged sees
  // every other line (a literal it does not take is skipped).
  template <typename OnUntagged>
  void finish(const std::string &tag, const char *what, OnUntagged &&on_untagged) {
    // The space keeps a tag such as a1 from matching a line tagged a10.
    const std::string prefix = tag + " ";
    for (;;) {
      std::string l = line();
      if (l.rfind(prefix, 0) == 0) {
        if (l.compare(prefix.size(), 3, "OK ") != 0 && l.compare(prefix.size(), 2, "OK") != 0)
          throw std::runtime_error(std::string("stream_fetch: ") + what + " failed: " + l);
        return;
      }
      // True means the callback has consumed the literal and the remainder of the response itself.
      if (!on_untagged(l)) {
        // One response can carry several literals, each announced at the end of the text that
        // follows the previous one. Skipping them by count keeps message text from being read as
        // server lines.
        for (long long n = trailing_literal(l); n >= 0; n = trailing_literal(l)) {
          literal(static_cast<std::uint64_t>(n), [](const char *, std::size_t) {});
          l = line();
        }
      }
    }
  }

 private:
  void start_tls(const StreamFetchOptions &o) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) fail_tls("SSL_CTX_new");
    if (SSL_CTX_load_verify_locations(ctx_.get(), o.ca_file.c_str(), nullptr) != 1) fail_tls("load " + o.ca_file);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // Read ahead into a buffer of many records: one receive takes what has
    // arrived, as without TLS, instead of a record header and a body apart.
    SSL_CTX_set_read_ahead(ctx_.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx_.get(), kTlsReadBufferBytes);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) fail_tls("SSL_new");
    // A valid chain alone would not tie the certificate to this server, so the address is checked
    // as well. It has to be set before SSL_connect, where the verification happens.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), o.host.c_str()) != 1) fail_tls("verify " + o.host);
    // The SSL object does not take over the socket; the destructor closes it.
    SSL_set_fd(ssl_.get(), sock_);
    if (SSL_connect(ssl_.get()) != 1) fail_tls("TLS handshake");
  }

  void fill() {
    // Discards whatever the buffer holds, so callers must have used up or copied every byte first.
    pos_ = len_ = 0;
    if (ssl_) {
      // A read gives one record (16 KB at most); records already received
      // join it, so the files get writes as large as without TLS.
      do {
        std::size_t n = 0;
        if (SSL_read_ex(ssl_.get(), buf_.data() + len_, buf_.size() - len_, &n) != 1) {
          // Records already gathered in this call are handed out before a failure is reported.
          if (len_ > 0) return;
          if (SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN)
            throw std::runtime_error("stream_fetch: the server closed the connection");
          fail_tls("TLS read");
        }
        // SSL_has_pending also counts a record that has arrived only in part, in which case the
        // next read waits for the remainder of it.
        len_ += n;
      } while (buf_.size() - len_ >= kTlsRecordBytes && SSL_has_pending(ssl_.get()) == 1);
      return;
    }
    for (;;) {
      ssize_t n = recv(sock_, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
        return;
      }
      if (n == 0) throw std::runtime_error("stream_fetch: the server closed the connection");
      if (errno != EINTR) fail_errno("recv");
    }
  }

  int sock_ = -1;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::vector<char> buf_;
  // Unread bytes are those from pos_ up to len_; pos_ never passes len_, and the two are equal
  // when the buffer is used up.
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

StreamFetchResult stream_fetch(const StreamFetchOptions &o) {
  Session s(o);
  std::string greeting = s.line();
  // A "* PREAUTH" greeting is refused as well, since the next step is a LOGIN.
  if (greeting.rfind("* OK", 0) != 0) throw std::runtime_error("stream_fetch: unexpected greeting: " + greeting);
  auto none = [](const std::string &) { return false; };
  s.send_command("a1", "LOGIN " + quoted(o.user) + " " + quoted(o.pass));
  s.finish("a1", "LOGIN", none);
  // EXAMINE opens the folder read-only, and BODY.PEEK below leaves the \Seen flag alone, so a
  // fetch does not change the mailbox.
  s.send_command("a2", "EXAMINE " + quoted(o.folder));
  s.finish("a2", "EXAMINE", none);

  Fd dir(open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("open " + o.dir);
  StreamFetchResult r;
  r.tls = s.tls();
  s.send_command("a3", "UID FETCH " + o.uids + " (BODY.PEEK[])");
  s.finish("a3", "UID FETCH", [&](const std::string &l) {
    long long size = trailing_literal(l);
    // FETCH responses without a literal at the end of the line, such as flag updates, go back to
    // finish() to be skipped.
    if (size < 0 || l.find(" FETCH (") == std::string::npos) return false;
    // Dovecot names the UID before the body; a server that names it after
    // gets the file renamed once the rest of the response is read.
    std::uint32_t uid = number_after(l, "UID ");
    // For "* 12 FETCH (BODY[] {42}" the temporary name is seq-12.part.
    std::string seq_name = "seq-" + std::to_string(number_after(l, "* ")) + ".part";
    std::string name = uid ? "uid-" + std::to_string(uid) + ".eml" : seq_name;
    {
      Fd f(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (f.get() < 0) fail_errno("create " + name);
      s.literal(static_cast<std::uint64_t>(size), [&](const char *p, std::size_t n) { write_all(f.get(), p, n, name); });
      // Has to come before the end of this block, where f is closed.
      if (o.fsync_each && fsync(f.get()) != 0) fail_errno("fsync " + name);
    }
    std::string rest = s.line();
    if (!uid) {
      uid = number_after(rest, "UID ");
      if (!uid) throw std::runtime_error("stream_fetch: no UID in the response: " + l + rest);
      std::string final_name = "uid-" + std::to_string(uid) + ".eml";
      // Replaces a file of that name left by an earlier fetch, as O_TRUNC does when the UID is
      // known up front.
      if (renameat(dir.get(), name.c_str(), dir.get(), final_name.c_str()) != 0) fail_errno("rename " + name);
    }
    r.messages++;
    r.bytes += static_cast<std::uint64_t>(size);
    return true;
  });
  // Syncing a file does not by itself make its directory entry durable; this one call covers all
  // the names created or renamed above.
  if (o.fsync_each && fsync(dir.get()) != 0) fail_errno("fsync " + o.dir);
  s.send_command("a4", "LOGOUT");
  try {
    s.finish("a4", "LOGOUT", none);
  } catch (const std::runtime_error &) {
    // The server may close before the tagged answer reaches us; the files
    // are written by now.
  }
  return r;
}

}  // namespace ej::bench
