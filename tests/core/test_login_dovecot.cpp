// Real logins against a private Dovecot: status after each step, LOGOUT on
// disconnect, a wrong password, a mechanism the server does not offer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <ej.h>

#include "dovecot_fixture.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;

namespace {

constexpr const char *kAuthFailed =
    "IMAP authentication failed (bad credentials or provider rejected mechanism)";
// What Dovecot says to a wrong password or an unknown user.
const std::string kRefused = std::string(kAuthFailed) + ": the server said: [AUTHENTICATIONFAILED] Authentication failed.";

std::string config(const Dovecot &d, const std::string &user, const std::string &secret_key,
                   const std::string &secret) {
  return "{\"host\":\"" + d.host() + "\",\"port\":" + std::to_string(d.port()) + ",\"ssl\":0,\"user\":\"" + user +
         "\",\"" + secret_key + "\":\"" + secret + "\"}";
}

class DovecotLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Dovecot::available()) GTEST_SKIP() << "dovecot is not installed";
  }
  void TearDown() override { ej_disconnect(); }
};

}  // namespace

TEST_F(DovecotLogin, LoginStatusAndLogout) {
  Dovecot &d = shared_dovecot();
  EXPECT_EQ(ej_status(), 0);
  ASSERT_EQ(ej_connect(config(d, d.user(0), "pass", d.pass(0)).c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_status(), 2);
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(ej_status(), 0);
  // The server logged a clean logout, not a dropped connection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (d.log().find("Logged out") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(d.log().find("Logged out"), std::string::npos) << d.log();

  // Connecting again works on the same process state.
  ASSERT_EQ(ej_connect(config(d, d.user(0), "pass", d.pass(0)).c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_status(), 2);
}

TEST_F(DovecotLogin, RefusedLogins) {
  Dovecot &d = shared_dovecot();
  struct Row {
    std::string user, key, secret, text;
  } rows[] = {
      {d.user(0), "pass", "not-the-password", kRefused},
      {"nobody-here", "pass", "whatever", kRefused},
      // Dovecot here offers no XOAUTH2: the token is not sent at all.
      {d.user(0), "oauth_token", "ya29.some-token", "IMAP authentication failed: the server does not offer XOAUTH2"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.user + " " + row.key);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ej_connect(config(d, row.user, row.key, row.secret).c_str()), -1);
    EXPECT_EQ(std::string(ej_last_error()), row.text);
    EXPECT_EQ(ej_status(), 0);
    // Dovecot delays failed logins a little; it must not take anywhere near
    // the receive limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  }
  // A failed attempt leaves the library ready for a good one.
  ASSERT_EQ(ej_connect(config(d, d.user(0), "pass", d.pass(0)).c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_status(), 2);
  EXPECT_STREQ(ej_last_error(), rows[2].text.c_str());
}
