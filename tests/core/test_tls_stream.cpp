// The TLS read-ahead and cipher suites against the scripted fake server
// speaking TLS: answer sizes across the buffer, sends meanwhile, stalls, the
// end of the stream, the thread's signals and end, the suite negotiated.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <mbedtls/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <ej.h>

#include "core/command.h"
#include "core/conn.h"
#include "core/tls.h"
#include "core/tls_stream.h"
#include "fake_imap.h"
#include "test_certs.h"

using namespace ej::core;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One throwaway CA for the whole binary.
const ej::test::TestCerts &certs() { return ej::test::shared_test_certs(); }

// Bytes that show any loss, repetition or reordering: a position-dependent
// pattern with no period that divides the buffer's size.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>('!' + x % 90);
  }
  return s;
}

// The library's threads of that name, each with its blocked-signal mask.
std::vector<uint64_t> thread_masks(const std::string &name) {
  std::vector<uint64_t> out;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream status(base + "/status");
    std::string line;
    uint64_t mask = 0;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    out.push_back(mask);
  }
  closedir(d);
  return out;
}

constexpr const char *kReaderThread = "ej-tls-read";

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ej::test::openssl_available()) GTEST_SKIP() << "needs openssl";
    srv.set_tls(certs().server_cert, certs().server_key, true);
  }
  void TearDown() override { ej_disconnect(); }
  static std::string cfg(const FakeImap &server, int timeout_s = 10) {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port()) +
           ",\"ssl\":1,\"user\":\"alice\",\"pass\":\"secret\",\"ca_file\":\"" + certs().ca +
           "\",\"timeout_s\":" + std::to_string(timeout_s) + "}";
  }
  FakeImap srv;
};

}  // namespace

TEST_F(TlsStreamTest, AnswersOfEverySizeArriveWholeAndInOrder) {
  // Sizes around the wake-up step and the buffer's end, and one that wraps
  // the buffer several times; all over one connection, so each starts where
  // the last left the buffer.
  const std::size_t sizes[] = {1,
                               kTlsWakeBytes - 1,
                               kTlsReadAheadBytes - 1,
                               kTlsReadAheadBytes,
                               kTlsReadAheadBytes + 1,
                               3 * kTlsReadAheadBytes + 17};
  srv.on("FETCH", [](const FakeCommand &c) {
    std::size_t n = std::strtoull(c.line.c_str() + c.line.rfind(' ') + 1, nullptr, 10);
    return FakeReply::text("* 1 FETCH (BODY[] {" + std::to_string(n) + "}\r\n" + pattern(n) + ")\r\n" + c.tag +
                           " OK done\r\n");
  });
  ASSERT_EQ(ej_connect(cfg(srv).c_str()), 0) << ej_last_error();
  CmdPtr cmd = cmd_new(&s_conn);
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    ASSERT_EQ(cmd_exec(cmd.get(), "FETCH 1 %zu", n), 0) << ej_last_error();
    ASSERT_EQ(cmd->lit_len, n);
    EXPECT_TRUE(std::string(cmd->lit, n) == pattern(n));
  }
}

TEST_F(TlsStreamTest, CommandsGoOutWhileAnAnswerStreamsIn) {
  // The sends take turns with the thread's decryption on one TLS context.
  constexpr std::size_t kAnswer = 8 << 20;
  constexpr int kNoops = 40;
  srv.on("FETCH", [](const FakeCommand &c) {
    return FakeReply::text("* 1 FETCH (BODY[] {" + std::to_string(kAnswer) + "}\r\n" + pattern(kAnswer) + ")\r\n" +
                           c.tag + " OK done\r\n");
  });
  ASSERT_EQ(ej_connect(cfg(srv).c_str()), 0) << ej_last_error();
  CmdPipeline p(&s_conn);
  std::vector<int> sent = {p.send("FETCH 1 BODY[]")};
  for (int i = 0; i < kNoops; i++) sent.push_back(p.send("NOOP"));
  std::vector<int> done;
  std::size_t literal = 0;
  while (p.in_flight() > 0) {
    CmdPipeline::Done d;
    int got = p.next(&d, [&](const char *, const char *, std::size_t n) { literal += n; });
    ASSERT_GE(got, 0) << ej_last_error();
    if (got == 1) {
      EXPECT_EQ(d.result, 0) << d.line;
      done.push_back(d.id);
    }
  }
  EXPECT_EQ(literal, kAnswer);
  EXPECT_EQ(done, sent);
}

TEST_F(TlsStreamTest, StallsAndTricklesEndAsOnAPlainSocket) {
  // Each byte of a dripped reply is a TLS record of its own.
  struct Row {
    const char *what;
    FakeReply reply;
    const char *error;  // nullptr: the command completes
  } rows[] = {
      {"silence", FakeReply::silent(), "server stalled: nothing received for 1 s"},
      {"a line that never ends", FakeReply::dripped("* OK " + std::string(100, 'x'), milliseconds(60)),
       "server stalled: no complete response and under 4 KB received in 1 s"},
      {"a literal that comes a byte at a time",
       FakeReply::dripped("* 1 FETCH (BODY[] {5000}\r\n" + std::string(5000, 'y'), milliseconds(60)),
       "server stalled: no complete response and under 4 KB received in 1 s"},
      {"short responses, each in time",
       FakeReply::dripped("* OK a\r\n* OK b\r\n* OK c\r\n* OK d\r\n* OK e\r\n$TAG OK\r\n", milliseconds(60)), nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeImap tls;
    tls.set_tls(certs().server_cert, certs().server_key, true);
    FakeReply reply = row.reply;
    tls.on("NOOP", [reply](const FakeCommand &c) {
      FakeReply r = reply;
      std::size_t at = r.bytes.find("$TAG");
      if (at != std::string::npos) r.bytes.replace(at, 4, c.tag);
      return r;
    });
    ASSERT_EQ(ej_connect(cfg(tls, 1).c_str()), 0) << ej_last_error();
    CmdPtr cmd = cmd_new(&s_conn);
    auto t0 = Clock::now();
    int rc = cmd_exec2(cmd.get(), "NOOP");
    auto took = Clock::now() - t0;
    if (row.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(ej_last_error(), row.error);
      EXPECT_EQ(s_conn.dead.load(), 1);
      EXPECT_EQ(ej_status(), 0);
      EXPECT_GE(took, milliseconds(900));
      EXPECT_LT(took, std::chrono::seconds(3));
      EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), -1);
      EXPECT_STREQ(ej_last_error(), "connection lost");
    } else {
      EXPECT_EQ(rc, 0) << ej_last_error();
      EXPECT_GT(took, milliseconds(2500));
    }
    cmd.reset();
    // The thread is waiting on a server that says nothing: it must still
    // end, and at once.
    auto t1 = Clock::now();
    ej_disconnect();
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(1));
    EXPECT_TRUE(thread_masks(kReaderThread).empty());
  }
}

TEST_F(TlsStreamTest, AServerThatHangsUpMidAnswerClosesTheConnection) {
  // Without a close-notify, or with a reset: the text is the same as in
  // clear.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    FakeImap tls;
    tls.set_tls(certs().server_cert, certs().server_key, true);
    std::string part = "* 1 FETCH (BODY[] {100000}\r\n" + pattern(50000);
    tls.on("NOOP", [&](const FakeCommand &) { return reset ? FakeReply::then_reset(part) : FakeReply::then_close(part); });
    ASSERT_EQ(ej_connect(cfg(tls).c_str()), 0) << ej_last_error();
    CmdPtr cmd = cmd_new(&s_conn);
    EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), -1);
    EXPECT_STREQ(ej_last_error(), "connection closed by server");
    cmd.reset();
    ej_disconnect();
  }
}

TEST_F(TlsStreamTest, OneReaderThreadPerConnectionWithEverySignalBlocked) {
  EXPECT_TRUE(thread_masks(kReaderThread).empty());
  for (int round = 0; round < 3; round++) {
    // Each connect drops the last connection, and its thread with it.
    ASSERT_EQ(ej_connect(cfg(srv).c_str()), 0) << ej_last_error();
    std::vector<uint64_t> masks = thread_masks(kReaderThread);
    ASSERT_EQ(masks.size(), 1u);
    // The signals a host handles go to the host's threads.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE, SIGWINCH, SIGRTMIN + 1})
      EXPECT_NE(masks[0] & (uint64_t{1} << (sig - 1)), 0u) << sig;
  }
  ej_disconnect();
  EXPECT_TRUE(thread_masks(kReaderThread).empty());
  // A connect that fails after the handshake leaves no thread behind.
  srv.on("LOGIN", "$TAG NO [AUTHENTICATIONFAILED] no\r\n");
  EXPECT_EQ(ej_connect(cfg(srv).c_str()), -1);
  EXPECT_TRUE(thread_masks(kReaderThread).empty());
}

TEST_F(TlsStreamTest, TheSuiteNegotiatedIsTheFastestTheServerHas) {
  // In TLS 1.3 the client's order decides, and Mbed TLS's own would take
  // AES-256-GCM before AES-128-GCM. A TLS 1.2 server (which chooses by its
  // own order) with none of the preferred suites still gets one it has.
  struct Row {
    std::vector<std::string> server;
    const char *established;
  } rows[] = {
      {{}, "TLSv1.3, TLS1-3-CHACHA20-POLY1305-SHA256"},
      {{"TLS1-3-AES-256-GCM-SHA384", "TLS1-3-AES-128-GCM-SHA256"}, "TLSv1.3, TLS1-3-AES-128-GCM-SHA256"},
      {{"TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256"}, "TLSv1.2, TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256"},
      {{"TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256"}, "TLSv1.2, TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA256"},
  };
  std::string trace = certs().ca + ".trace";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.established);
    FakeImap tls;
    tls.set_tls(certs().server_cert, certs().server_key, true);
    tls.set_tls_suites(row.server);
    std::string config = cfg(tls);
    config.insert(config.size() - 1, ",\"trace_file\":\"" + trace + "\"");
    ASSERT_EQ(ej_connect(config.c_str()), 0) << ej_last_error();
    ej_disconnect();
    std::ifstream in(trace);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string("-- TLS established (") + row.established + ")\n"), std::string::npos) << text;
  }
}

TEST(TlsSuites, TheFastestFirstAndNoneOfTheLibrarysLeftOut) {
  const std::vector<int> &order = tls_suite_order();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), 0);
  auto name = [](int id) { return std::string(mbedtls_ssl_get_ciphersuite_name(id)); };
  EXPECT_EQ(name(order[0]), "TLS1-3-CHACHA20-POLY1305-SHA256");
  EXPECT_EQ(name(order[1]), "TLS1-3-AES-128-GCM-SHA256");
  EXPECT_EQ(name(order[2]), "TLS1-3-AES-256-GCM-SHA384");
  // Servers without these still find what the library offers by default.
  std::vector<int> all;
  for (const int *p = mbedtls_ssl_list_ciphersuites(); *p; p++) all.push_back(*p);
  std::vector<int> ours(order.begin(), order.end() - 1);
  std::sort(all.begin(), all.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, all);
}
