// A server that stays silent (connection open, nothing arriving) is given up
// after the configured receive limit in every phase, and the error names the
// stall: never an authentication failure, never a success.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <ej.h>

#include "core/command.h"
#include "core/config.h"
#include "core/conn.h"
#include "fake_imap.h"

using namespace ej::core;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

using Clock = std::chrono::steady_clock;

// A port on which the kernel completes every TCP handshake and nobody ever
// reads or writes: the purest stall (a scripted server might answer the
// bytes of a TLS hello).
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t al = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &al);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

constexpr const char *kStall1 = "server stalled: nothing received for 1 s";

}  // namespace

TEST(Stall, EveryPhaseOfTheConnectEndsWithinTheLimit) {
  struct Row {
    const char *phase;
    bool tls;
    const char *silent_verb;  // "" : the greeting itself never comes
    const char *error;        // the whole last-error text, or its start
  } rows[] = {
      {"greeting", false, "", "no greeting from server: nothing received for 1 s"},
      {"TLS handshake", true, "", "TLS handshake failed: "},
      {"capability", false, "CAPABILITY", "CAPABILITY failed: server stalled: nothing received for 1 s"},
      {"login", false, "LOGIN", kStall1},
      {"oauth", false, "AUTHENTICATE", kStall1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.phase);
    FakeImap srv;
    SilentPort silent;
    if (row.silent_verb[0]) srv.on(row.silent_verb, [](const auto &) { return FakeReply::silent(); });
    int port = row.silent_verb[0] ? srv.port() : silent.port();
    std::string auth = std::string(row.silent_verb) == "AUTHENTICATE" ? "\"oauth_token\":\"t\"" : "\"pass\":\"p\"";
    std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                      ",\"ssl\":" + (row.tls ? "1" : "0") + ",\"user\":\"u\"," + auth + ",\"timeout_s\":1}";
    auto t0 = Clock::now();
    EXPECT_EQ(ej_connect(cfg.c_str()), -1);
    auto took = Clock::now() - t0;
    EXPECT_EQ(std::string(ej_last_error()).rfind(row.error, 0), 0u) << ej_last_error();
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(ej_status(), 0);
    EXPECT_EQ(s_conn.fd, -1);
  }
}

TEST(Stall, TheStarttlsStepsEndWithinTheLimit) {
  // The STARTTLS answer never comes; or it comes and the handshake after
  // it gets no answer (this fake reads the hello as text and answers no
  // line of it, whatever bytes it holds).
  struct Row {
    const char *phase;
    const char *reply;
    const char *error;
  } rows[] = {
      {"STARTTLS", "", "STARTTLS failed: server stalled: nothing received for 1 s"},
      {"handshake after STARTTLS", "$TAG OK begin\r\n", "TLS handshake failed: no answer in 1 s"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.phase);
    FakeImap srv;
    srv.on("CAPABILITY", "* CAPABILITY IMAP4rev1 STARTTLS\r\n$TAG OK done\r\n");
    srv.on("STARTTLS", row.reply);
    srv.on("*", [](const auto &) { return FakeReply::silent(); });
    std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
                      ",\"starttls\":true,\"user\":\"u\",\"pass\":\"p\",\"timeout_s\":1}";
    auto t0 = Clock::now();
    EXPECT_EQ(ej_connect(cfg.c_str()), -1);
    auto took = Clock::now() - t0;
    EXPECT_EQ(std::string(ej_last_error()), row.error);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(ej_status(), 0);
  }
}

TEST(Stall, ALoggedInConnectionThatStallsIsDead) {
  FakeImap srv;
  srv.on("NOOP", [](const auto &) { return FakeReply::silent(); });
  ASSERT_EQ(ej_connect(srv.config("\"pass\":\"p\",\"timeout_s\":1").c_str()), 0) << ej_last_error();
  CmdPtr cmd = cmd_new(&s_conn);
  auto t0 = Clock::now();
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), -1);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_STREQ(ej_last_error(), kStall1);
  // Dead: the socket stays open until a reset, and status reads 0.
  EXPECT_EQ(s_conn.dead.load(), 1);
  EXPECT_GE(s_conn.fd, 0);
  EXPECT_EQ(ej_status(), 0);
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), -1);
  EXPECT_STREQ(ej_last_error(), "connection lost");
  cmd.reset();
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(s_conn.fd, -1);
}

TEST(Stall, TheDefaultLimitIsTwoMinutes) {
  EjCfg cfg;
  cfg_defaults(&cfg);
  EXPECT_EQ(cfg.timeout_s, 120);
  ASSERT_EQ(cfg_from_json(&cfg, "{\"host\":\"h\",\"user\":\"u\"}"), 0);
  EXPECT_EQ(cfg.timeout_s, 120);
}

TEST(Stall, AServerThatTricklesIsStoppedUnlessEachResponseCompletesInTime) {
  // Bytes 60 ms apart are never a second of silence; what
  // counts is whether each response completes (or brings 4 KB) within it.
  using std::chrono::milliseconds;
  struct Row {
    const char *what;
    std::string reply;
    const char *error;  // nullptr: the command completes
  } rows[] = {
      {"a line that never ends", "* OK " + std::string(100, 'x'),
       "server stalled: no complete response and under 4 KB received in 1 s"},
      {"a literal that comes a byte at a time", "* 1 FETCH (BODY[] {5000}\r\n" + std::string(5000, 'y'),
       "server stalled: no complete response and under 4 KB received in 1 s"},
      {"short responses, each in time", "* OK a\r\n* OK b\r\n* OK c\r\n* OK d\r\n* OK e\r\n$TAG OK\r\n", nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeImap srv;
    std::string reply = row.reply;
    srv.on("NOOP", [reply](const ej::test::FakeCommand &c) {
      std::string r = reply;
      std::size_t at = r.find("$TAG");
      if (at != std::string::npos) r.replace(at, 4, c.tag);
      return FakeReply::dripped(r, milliseconds(60));
    });
    ASSERT_EQ(ej_connect(srv.config("\"pass\":\"p\",\"timeout_s\":1").c_str()), 0) << ej_last_error();
    CmdPtr cmd = cmd_new(&s_conn);
    auto t0 = Clock::now();
    int rc = cmd_exec2(cmd.get(), "NOOP");
    auto took = Clock::now() - t0;
    if (row.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(ej_last_error(), row.error);
      EXPECT_EQ(s_conn.dead.load(), 1);
      EXPECT_GE(took, milliseconds(900));
      EXPECT_LT(took, std::chrono::seconds(3));
    } else {
      EXPECT_EQ(rc, 0) << ej_last_error();
      EXPECT_GT(took, milliseconds(2500));  // well past the limit, in all
    }
    cmd.reset();
    ej_disconnect();
  }
}
