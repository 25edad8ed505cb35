// The loopback proxy against a small echo server: exact byte and line
// counts per connection, the delay per round trip without a throughput
// limit, cut and reset, stall and resume, and the armed cut points.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp_proxy.h"

using ej::test::CutMode;
using ej::test::TcpProxy;
using ej::test::TcpProxyOptions;
using Clock = std::chrono::steady_clock;

namespace {

// Sends greeting to each client it accepts, then echoes whatever arrives;
// keeps what each connection sent and whether the proxy closed it.
class EchoServer {
 public:
  explicit EchoServer(std::string greeting = "") : greeting_(std::move(greeting)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &al) != 0)
      throw std::runtime_error("echo server: bind/listen failed");
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("echo server: pipe failed");
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    char b = 'x';
    (void)!write(wake_[1], &b, 1);
    thread_.join();
    for (auto &[fd, _] : open_) close(fd);
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }
  // What connection i (0-based, accept order) has sent so far.
  std::string received(std::size_t i) const {
    std::lock_guard<std::mutex> hold(mu_);
    return i < got_.size() ? got_[i] : std::string();
  }
  // Whether connection i was closed by its peer (the proxy).
  bool ended(std::size_t i) const {
    std::lock_guard<std::mutex> hold(mu_);
    return i < ended_.size() && ended_[i];
  }
  bool wait_ended(std::size_t i) const {
    for (int k = 0; k < 500 && !ended(i); k++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended(i);
  }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (auto &[fd, _] : open_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) return;
      if (p[0].revents) return;
      if (p[1].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard<std::mutex> hold(mu_);
          open_[c] = got_.size();
          got_.emplace_back();
          ended_.push_back(false);
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (!greeting_.empty()) (void)!send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        }
      }
      for (std::size_t i = 2; i < p.size(); i++) {
        if (!p[i].revents) continue;
        char buf[65536];
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        std::lock_guard<std::mutex> hold(mu_);
        std::size_t conn = open_[p[i].fd];
        if (n <= 0) {
          ended_[conn] = true;
          close(p[i].fd);
          open_.erase(p[i].fd);
          continue;
        }
        got_[conn].append(buf, static_cast<std::size_t>(n));
        for (ssize_t off = 0; off < n;) {
          ssize_t s = send(p[i].fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (s <= 0) break;
          off += s;
        }
      }
    }
  }

  std::string greeting_;
  int fd_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<int, std::size_t> open_;  // fd -> connection number
  std::vector<std::string> got_;
  std::vector<bool> ended_;
};

// A blocking client socket with a receive timeout.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }
  void send_text(const std::string &s) const { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until n bytes came, the peer closed, an error, or timeout_ms of
  // silence. last_result is the final recv's return (0 EOF, -1 error).
  std::string read_n(std::size_t n, int timeout_ms = 3000) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) {
        last_result = 1;  // silence
        return out;
      }
      char buf[65536];
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      last_result = got;
      last_errno = got < 0 ? errno : 0;
      if (got <= 0) return out;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Everything until the peer closes (or an error, or silence).
  std::string read_to_end(int timeout_ms = 3000) { return read_n(SIZE_MAX, timeout_ms); }
  ssize_t last_result = 0;
  int last_errno = 0;

 private:
  int fd_ = -1;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string blob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(TcpProxy, ForwardsBothWaysAndCountsEachConnectionExactly) {
  EchoServer server("* OK hello\r\n");
  TcpProxy proxy("127.0.0.1", server.port());
  {
    Client a(proxy.port());
    EXPECT_EQ(a.read_n(12), "* OK hello\r\n");
    a.send_text("a1 NOOP\r\na2 NOOP\r\n");
    EXPECT_EQ(a.read_n(18), "a1 NOOP\r\na2 NOOP\r\n");
    // A literal's bytes are a line of their own only where they hold a LF.
    a.send_text("a3 APPEND x {5}\r\nab\ncd\r\n");
    EXPECT_EQ(a.read_n(24).size(), 24u);
    Client b(proxy.port());
    EXPECT_EQ(b.read_n(12), "* OK hello\r\n");
    std::string big = blob(3 << 20);
    std::thread w([&] { b.send_text(big + "\r\n"); });
    EXPECT_EQ(b.read_n(big.size() + 2), big + "\r\n");
    w.join();
    EXPECT_EQ(server.received(0), "a1 NOOP\r\na2 NOOP\r\na3 APPEND x {5}\r\nab\ncd\r\n");
  }
  ASSERT_TRUE(proxy.wait_no_open());
  EXPECT_EQ(proxy.connections(), 2);
  auto per = proxy.per_connection();
  ASSERT_EQ(per.size(), 2u);
  EXPECT_EQ(per[0].to_server_bytes, 42u);
  EXPECT_EQ(per[0].to_client_bytes, 12u + 42u);
  EXPECT_EQ(per[0].client_lines, 5u);
  EXPECT_EQ(per[1].to_server_bytes, (3u << 20) + 2);
  EXPECT_EQ(per[1].to_client_bytes, 12u + (3u << 20) + 2);
  EXPECT_EQ(per[1].client_lines, 1u);
  auto t = proxy.totals();
  EXPECT_EQ(t.to_server_bytes, per[0].to_server_bytes + per[1].to_server_bytes);
  EXPECT_EQ(t.client_lines, 6u);
  EXPECT_TRUE(server.wait_ended(0));
  EXPECT_TRUE(server.wait_ended(1));
}

TEST(TcpProxy, DelayAddsToEachRoundTripButNotToPipelinedTraffic) {
  EchoServer server;
  constexpr int kDelay = 40;
  TcpProxy proxy("127.0.0.1", server.port(), TcpProxyOptions{std::chrono::milliseconds(kDelay)});
  Client c(proxy.port());
  c.send_text("warm\n");
  ASSERT_EQ(c.read_n(5), "warm\n");
  constexpr int kTrips = 5;
  auto t0 = Clock::now();
  for (int i = 0; i < kTrips; i++) {
    c.send_text("ping\n");
    ASSERT_EQ(c.read_n(5), "ping\n");
  }
  double per_trip = ms_since(t0) / kTrips;
  EXPECT_GE(per_trip, 2 * kDelay);
  EXPECT_LT(per_trip, 2 * kDelay + 60);

  // 100 separate sends, then all the echoes: one delay each way in all,
  // where a proxy that waited out the delay chunk by chunk would take 100.
  std::string one = blob(1000) + "\n";
  t0 = Clock::now();
  std::thread w([&] {
    for (int i = 0; i < 100; i++) {
      c.send_text(one);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(c.read_n(100 * one.size()).size(), 100 * one.size());
  double all = ms_since(t0);
  w.join();
  EXPECT_GE(all, 2 * kDelay);
  EXPECT_LT(all, 10 * kDelay);
  EXPECT_EQ(proxy.totals().client_lines, 1u + kTrips + 100);
}

TEST(TcpProxy, CutClosesEveryConnectionAndResetVariantResets) {
  EchoServer server;
  TcpProxy proxy("127.0.0.1", server.port());
  Client a(proxy.port()), b(proxy.port());
  a.send_text("x\n");
  b.send_text("y\n");
  ASSERT_EQ(a.read_n(2), "x\n");
  ASSERT_EQ(b.read_n(2), "y\n");
  proxy.cut();
  EXPECT_EQ(proxy.open_connections(), 0);
  EXPECT_EQ(a.read_to_end(), "");
  EXPECT_EQ(a.last_result, 0);  // end of stream
  EXPECT_EQ(b.read_to_end(), "");
  EXPECT_EQ(b.last_result, 0);
  EXPECT_TRUE(server.wait_ended(0));
  EXPECT_TRUE(server.wait_ended(1));

  // The proxy goes on accepting; the reset variant makes recv fail.
  Client c(proxy.port());
  c.send_text("z\n");
  ASSERT_EQ(c.read_n(2), "z\n");
  proxy.cut(CutMode::kReset);
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_EQ(c.last_result, -1);
  EXPECT_EQ(c.last_errno, ECONNRESET);
  EXPECT_TRUE(server.wait_ended(2));
  EXPECT_EQ(proxy.connections(), 3);
}

TEST(TcpProxy, StallHoldsServerBytesWhileTheConnectionStaysOpen) {
  EchoServer server("* OK\r\n");
  TcpProxy proxy("127.0.0.1", server.port());
  Client c(proxy.port());
  ASSERT_EQ(c.read_n(6), "* OK\r\n");
  proxy.stall(true);
  c.send_text("a1 NOOP\r\n");
  EXPECT_EQ(c.read_n(9, 300), "");
  EXPECT_EQ(c.last_result, 1);  // silence, not a close
  // The command went through; only its answer is held.
  EXPECT_EQ(server.received(0), "a1 NOOP\r\n");
  EXPECT_EQ(proxy.open_connections(), 1);
  EXPECT_EQ(proxy.totals().to_client_bytes, 6u);
  proxy.stall(false);
  EXPECT_EQ(c.read_n(9), "a1 NOOP\r\n");
  // The count follows the send the client has just read from.
  for (int i = 0; i < 100 && proxy.totals().to_client_bytes < 15; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(proxy.totals().to_client_bytes, 15u);
}

TEST(TcpProxy, CutAfterServerBytesDeliversExactlyThatMany) {
  const std::string greeting = blob(100000);
  struct Case {
    std::uint64_t n;
    CutMode mode;
  };
  for (Case k : {Case{0, CutMode::kClose}, Case{1, CutMode::kClose}, Case{12345, CutMode::kClose},
                 Case{65536, CutMode::kReset}}) {
    SCOPED_TRACE(k.n);
    EchoServer server(greeting);
    TcpProxy proxy("127.0.0.1", server.port());
    // Armed with no connection open: for the next one.
    proxy.cut_after_server_bytes(k.n, k.mode);
    Client c(proxy.port());
    std::string got = c.read_to_end();
    if (k.mode == CutMode::kClose) {
      EXPECT_EQ(got, greeting.substr(0, k.n));
      EXPECT_EQ(c.last_result, 0);
    } else {
      // After a reset the client may lose some of what had arrived.
      EXPECT_LE(got.size(), k.n);
      EXPECT_EQ(c.last_result, -1);
    }
    ASSERT_TRUE(proxy.wait_no_open());
    EXPECT_EQ(proxy.totals().to_client_bytes, k.n);
    // One-shot: the next connection is whole.
    Client d(proxy.port());
    EXPECT_EQ(d.read_n(greeting.size()), greeting);
  }

  // Armed on the open connection, counted from the call.
  EchoServer server("* OK\r\n");
  TcpProxy proxy("127.0.0.1", server.port());
  Client c(proxy.port());
  ASSERT_EQ(c.read_n(6), "* OK\r\n");
  proxy.cut_after_server_bytes(7);
  c.send_text("abcdefghij\n");
  EXPECT_EQ(c.read_to_end(), "abcdefg");
  EXPECT_EQ(c.last_result, 0);
  ASSERT_TRUE(proxy.wait_no_open());
  EXPECT_EQ(proxy.totals().to_client_bytes, 13u);
}

TEST(TcpProxy, CutAfterClientLinesLetsExactlyThoseLinesThrough) {
  EchoServer server;
  TcpProxy proxy("127.0.0.1", server.port());
  Client c(proxy.port());
  c.send_text("a1 CAPABILITY\r\n");
  ASSERT_EQ(c.read_n(15), "a1 CAPABILITY\r\n");
  proxy.cut_after_client_lines(2);
  // Three lines in one send: the third and what follows never arrive.
  c.send_text("a2 NOOP\r\na3 NOOP\r\na4 NOOP\r\npartial");
  EXPECT_TRUE(server.wait_ended(0));
  EXPECT_EQ(server.received(0), "a1 CAPABILITY\r\na2 NOOP\r\na3 NOOP\r\n");
  EXPECT_EQ(proxy.totals().client_lines, 3u);
  c.read_to_end();
  EXPECT_LE(c.last_result, 0);

  // n = 0 for the next connection: cut right after accept.
  proxy.cut_after_client_lines(0);
  Client d(proxy.port());
  EXPECT_EQ(d.read_to_end(), "");
  EXPECT_LE(d.last_result, 0);
  EXPECT_EQ(proxy.connections(), 2);
}

TEST(TcpProxy, ClientIsClosedWhenTheTargetRefuses) {
  int port;
  {
    EchoServer gone;
    port = gone.port();
  }
  TcpProxy proxy("127.0.0.1", port);
  Client c(proxy.port());
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_LE(c.last_result, 0);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(proxy.open_connections(), 0);
}

}  // namespace
