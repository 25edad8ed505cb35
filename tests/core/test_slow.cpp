// Cases that wait out the 120-second receive limit on plain TCP: a silent
// server makes the connection dead. Labelled "slow"; run with --slow.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <ej.h>

#include "core/command.h"
#include "core/conn.h"
#include "core/tls.h"
#include "core/transport.h"
#include "fake_imap.h"

using namespace ej::core;
using ej::test::FakeImap;

TEST(SlowReceiveLimit, SilentGreetingFailsTheConnect) {
  FakeImap srv;
  srv.set_greeting("");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ej_connect(srv.config().c_str()), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_STREQ(ej_last_error(), "no greeting from server");
  EXPECT_GE(took, std::chrono::seconds(kRecvTimeoutS - 1));
  EXPECT_LT(took, std::chrono::seconds(kRecvTimeoutS + 20));
  EXPECT_EQ(ej_status(), 0);
  EXPECT_EQ(s_conn.fd, -1);
}

TEST(SlowReceiveLimit, SilentServerMakesALoggedInConnectionDead) {
  FakeImap srv;
  srv.on("NOOP", "");
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0) << ej_last_error();
  CmdPtr cmd = cmd_new(&s_conn);
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), -1);
  EXPECT_STREQ(ej_last_error(), "connection closed by server");
  // Dead: the socket stays open until a reset, and status reads 0.
  EXPECT_EQ(s_conn.dead.load(), 1);
  EXPECT_GE(s_conn.fd, 0);
  EXPECT_EQ(ej_status(), 0);
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), -1);
  EXPECT_STREQ(ej_last_error(), "connection lost");
  cmd.reset();
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(s_conn.fd, -1);
  EXPECT_EQ(ej_status(), 0);
}

TEST(SlowReceiveLimit, SilentServerEndsTheTlsHandshakeWithinItsBound) {
  // The server accepts TCP and never speaks TLS: the whole handshake is
  // bounded, not each receive.
  FakeImap srv;
  srv.set_greeting("");
  std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
                    ",\"ssl\":1,\"user\":\"u\",\"pass\":\"p\"}";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ej_connect(cfg.c_str()), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(std::string(ej_last_error()).rfind("TLS handshake failed: ", 0), 0u) << ej_last_error();
  EXPECT_LT(took, std::chrono::milliseconds(kHandshakeLimitMs + 5000));
  EXPECT_EQ(ej_status(), 0);
}
