// Socket transport: resolution and connect failures, socket options after
// the connect, writes to a closed peer without SIGPIPE, the reset.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <ej.h>

#include "core/conn.h"
#include "core/error.h"
#include "core/transport.h"
#include "fake_imap.h"

using namespace ej::core;
using ej::test::FakeImap;

namespace {

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// A loopback port with nothing listening on it.
int refused_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t al = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &al);
  close(s);
  return ntohs(a.sin_port);
}

// A host name the resolver rejects without asking the network: one label
// longer than DNS allows.
std::string unresolvable(std::size_t label) { return std::string(label, 'a') + ".invalid"; }

}  // namespace

TEST(Transport, ResolutionAndConnectFailuresLeaveNoSocket) {
  int fds = open_fds();
  std::string host = unresolvable(100);
  EXPECT_EQ(ej_socket_connect(host.c_str(), 993, 30), -1);
  EXPECT_EQ(std::string(s_last_error), "cannot resolve host " + host + ": Name or service not known");

  int port = refused_port();
  EXPECT_EQ(ej_socket_connect("127.0.0.1", port, 30), -1);
  EXPECT_EQ(std::string(s_last_error), "connect to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
  EXPECT_EQ(open_fds(), fds);

  // Through ej_connect: a host over 255 bytes is refused, never cut.
  std::string longhost = unresolvable(300);
  std::string cfg = "{\"host\":\"" + longhost + "\",\"user\":\"u\",\"pass\":\"p\",\"ssl\":0}";
  EXPECT_EQ(ej_connect(cfg.c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()), "config key host is too long (at most 255 bytes)");
  EXPECT_EQ(ej_status(), 0);
  cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":\"u\",\"pass\":\"p\",\"ssl\":0}";
  EXPECT_EQ(ej_connect(cfg.c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()), "connect to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
  EXPECT_EQ(open_fds(), fds);
}

TEST(Transport, NameWithSeveralAddressesConnects) {
  // "localhost" may resolve to ::1 before 127.0.0.1; the fake server listens
  // on 127.0.0.1 only, so a refused first address must lead to the next.
  FakeImap srv;
  int fd = ej_socket_connect("localhost", srv.port(), 30);
  ASSERT_GE(fd, 0) << s_last_error;
  close(fd);
}

TEST(Transport, ConnectedSocketIsBlockingWithItsTimeoutsAndNoDelay) {
  FakeImap srv;
  for (int limit_s : {0, 7}) {
    int fd = ej_socket_connect("127.0.0.1", srv.port(), limit_s);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    timeval tv{};
    socklen_t l = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
    EXPECT_EQ(tv.tv_sec, limit_s);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &l);
    EXPECT_EQ(tv.tv_sec, limit_s);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Small writes go out at once, not after the ACK of the one before.
    int nodelay = 0;
    l = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &l), 0);
    EXPECT_EQ(nodelay, 1);
    close(fd);
  }
  // The connection ej_connect opens (export, restore and its proof all use
  // it) is one of these.
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0) << ej_last_error();
  int nodelay = 0;
  socklen_t l = sizeof nodelay;
  ASSERT_EQ(getsockopt(s_conn.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &l), 0);
  EXPECT_EQ(nodelay, 1);
  ej_disconnect();
}

TEST(Transport, WriteToClosedPeerFailsWithoutSignal) {
  // The default disposition of SIGPIPE would end this process.
  struct sigaction old{};
  sigaction(SIGPIPE, nullptr, &old);
  ASSERT_EQ(old.sa_handler, SIG_DFL);

  FakeImap srv;
  srv.set_greeting("", true);
  int fd = ej_socket_connect("127.0.0.1", srv.port(), 5);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(srv.wait_closed());
  EXPECT_EQ(ej_write_raw(fd, "", 0), 0);
  std::string chunk(65536, 'x');
  int rc = 0;
  for (int i = 0; i < 100 && rc == 0; i++) rc = ej_write_raw(fd, chunk.data(), chunk.size());
  EXPECT_EQ(rc, -1);

  // ej_send on a plain connection fails the same way and does not mark the
  // connection dead.
  EjConn c;
  c.fd = fd;
  c.active = 1;
  EXPECT_EQ(ej_send(&c, chunk.data(), chunk.size()), -1);
  EXPECT_EQ(c.dead.load(), 0);
  conn_reset(&c);
  EXPECT_EQ(c.fd, -1);
}

TEST(Transport, ReadChunkRules) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EjConn c;
  c.fd = sv[0];
  c.active = 1;
  char buf[8];
  std::size_t n = 99;
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  EXPECT_EQ(ej_read_chunk(&c, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 3u);
  close(sv[1]);
  EXPECT_EQ(ej_read_chunk(&c, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c.dead.load(), 0) << "end of stream is not a dead connection";
  close(sv[0]);
  c.fd = -1;
  // A failing recv (here on no descriptor at all) marks the connection dead,
  // and says so on standard error only while EJ_DEBUG exists.
  unsetenv("EJ_DEBUG");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ej_read_chunk(&c, buf, sizeof buf, &n), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(c.dead.load(), 1);
  setenv("EJ_DEBUG", "", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ej_read_chunk(&c, buf, sizeof buf, &n), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "EJ: recv failed: Bad file descriptor\n");
  unsetenv("EJ_DEBUG");
  conn_reset(&c);
  EXPECT_EQ(c.dead.load(), 0);
  EXPECT_EQ(c.active.load(), 0);
}
