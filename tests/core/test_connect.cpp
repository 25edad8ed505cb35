// ej_connect, ej_disconnect, ej_status and ej_last_error against the
// scripted fake server: configuration rules, the exact login lines, every
// failure text, and the connection's state after each step.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

#include <ej.h>

#include "core/config.h"
#include "core/conn.h"
#include "core/error.h"
#include "fake_imap.h"

using namespace ej::core;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

// The fixed start of the error for a refused login; the server's own words follow it when it gave
// any.
constexpr const char *kAuthFailed =
    "IMAP authentication failed (bad credentials or provider rejected mechanism)";

// The received lines with their tags removed, after checking that the tags
// are the library's.
std::vector<std::string> untagged(const FakeImap &srv) {
  // A library tag is six characters and starts with EJ, so substr(7) drops the tag and the space
  // after it. Any other line is kept whole in angle brackets, which makes a comparison with a
  // plain command fail and shows an empty line as <>.
  std::vector<std::string> out;
  for (const auto &c : srv.commands()) {
    if (c.tag.size() == 6 && c.tag.rfind("EJ", 0) == 0)
      out.push_back(c.line.substr(7));
    else
      out.push_back("<" + c.line + ">");
  }
  return out;
}

class Connect : public ::testing::Test {
 protected:
  // The library keeps its connection in global state, so a test must not leave one open for the
  // next. gtest runs this also when an ASSERT ends the body early.
  void TearDown() override { ej_disconnect(); }
};

}  // namespace

TEST_F(Connect, LogsInWithLoginAndOutWithLogout) {
  FakeImap srv;
  // Seeds the error text so that the check below can tell a connect that leaves it alone from one
  // that clears it.
  set_err("an earlier failure");
  ASSERT_EQ(ej_connect(srv.config("\"pass\":\"secret\"").c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_status(), 2);
  // A successful connect leaves the earlier failure text in place.
  EXPECT_STREQ(ej_last_error(), "an earlier failure");
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(ej_status(), 0);
  EXPECT_TRUE(srv.wait_closed());
  EXPECT_EQ(untagged(srv), (std::vector<std::string>{"CAPABILITY", "LOGIN \"alice\" \"secret\"", "LOGOUT"}));
}

TEST_F(Connect, AGreetingThatSaysWhatTheServerOffersSparesTheCapabilityCommand) {
  // Only a CAPABILITY response code in square brackets spares the command. The second row has the
  // same word as plain text, so the library must still ask and three commands are expected instead
  // of two.
  const struct {
    const char *what, *greeting;
    std::vector<std::string> commands;
  } rows[] = {
      {"a response code", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n",
       {"LOGIN \"alice\" \"secret\"", "LOGOUT"}},
      {"the word in the text only", "* OK CAPABILITY IMAP4rev1 is what we do\r\n",
       {"CAPABILITY", "LOGIN \"alice\" \"secret\"", "LOGOUT"}},
      {"no capabilities", "* OK ready\r\n", {"CAPABILITY", "LOGIN \"alice\" \"secret\"", "LOGOUT"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    FakeImap srv;
    srv.set_greeting(r.greeting);
    ASSERT_EQ(ej_connect(srv.config("\"pass\":\"secret\"").c_str()), 0) << ej_last_error();
    EXPECT_EQ(ej_disconnect(), 0);
    EXPECT_TRUE(srv.wait_closed());
    EXPECT_EQ(untagged(srv), r.commands);
  }
}

TEST_F(Connect, LoginQuotesQuoteAndBackslash) {
  FakeImap srv;
  std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
                    R"(,"ssl":0,"user":"al\"ice\\","pass":"p\"a\\ss w"})";
  ASSERT_EQ(ej_connect(cfg.c_str()), 0) << ej_last_error();
  auto lines = untagged(srv);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"(LOGIN "al\"ice\\" "p\"a\\ss w")");
}

TEST_F(Connect, Xoauth2SendsTheInitialResponseInBase64) {
  FakeImap srv;
  ASSERT_EQ(ej_connect(srv.config("\"oauth_token\":\"ya29.a0-token\"", "alice@example.com").c_str()), 0)
      << ej_last_error();
  EXPECT_EQ(ej_status(), 2);
  // The response goes on the AUTHENTICATE line itself, so a login that succeeds needs no
  // continuation request and no third line.
  EXPECT_EQ(untagged(srv),
            (std::vector<std::string>{
                "CAPABILITY",
                "AUTHENTICATE XOAUTH2 dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LmEwLXRva2VuAQE="}));
}

TEST_F(Connect, Xoauth2ErrorChallengeFailsAtOnce) {
  // The server answers a refused token with a continuation request holding
  // its error; the library answers with an empty line and the server's NO
  // comes at once, instead of after the receive limit.
  FakeImap srv;
  // The empty line that answers the challenge carries no tag, yet the final NO must bear the tag
  // of AUTHENTICATE. The first handler stores it here for the second, which is registered for the
  // empty command.
  std::string auth_tag;
  srv.on("AUTHENTICATE", [&](const FakeCommand &c) {
    auth_tag = c.tag;
    return FakeReply::text("+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n");
  });
  srv.on("", [&](const FakeCommand &) { return FakeReply::text(auth_tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ej_connect(srv.config("\"oauth_token\":\"expired\"").c_str()), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(std::string(ej_last_error()), std::string(kAuthFailed) + ": the server said: [AUTHENTICATIONFAILED] Invalid credentials");
  EXPECT_EQ(ej_status(), 0);
  auto lines = untagged(srv);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "<>");  // the empty answer, and nothing sent again
}

TEST_F(Connect, ConfigurationErrorsInTheirOrder) {
  // The rows fix which error wins: an empty object lacks both host and user but reports host. Keys
  // match by exact case and at the top level, so HOST and a host inside cfg count as missing, and
  // a null user is the same as none. CR and LF are refused because they would end the LOGIN line:
  // the rest of the password, EJ9 LOGOUT, would reach the server as a command of its own.
  struct Row {
    const char *json;  // null for a null pointer
    const char *text;
  } rows[] = {
      {nullptr, "empty config"},
      {"", "empty config"},
      {"[1]", "config must be a JSON object"},
      {"{", "invalid config JSON"},
      {"{\"host\":\"h\",} ", "invalid config JSON"},
      {"{\"host\":\"h\"} trailing", "invalid config JSON"},
      {"{}", "config missing host"},
      {"{\"host\":5,\"user\":\"u\"}", "config key host must be a string"},
      {"{\"cfg\":{\"host\":\"h\",\"user\":\"u\"}}", "config missing host"},
      {"{\"HOST\":\"h\",\"user\":\"u\"}", "config missing host"},
      {"{\"host\":\"h\"}", "config missing user"},
      {"{\"host\":\"h\",\"user\":null}", "config missing user"},
      {"{\"host\":\"h\",\"user\":\"u\",\"pass\":\"p\",\"oauth_token\":\"t\"}", "use either pass or oauth_token"},
      {"{\"host\":\"h\",\"user\":\"u\",\"pass\":\"p\\r\\nEJ9 LOGOUT\"}", "user or password contains CR or LF"},
      {"{\"host\":\"h\",\"user\":\"u\\n\",\"pass\":\"p\"}", "user or password contains CR or LF"},
  };
  for (const auto &row : rows) {
    // An open connection is dropped first, whatever the input.
    FakeImap srv;
    ASSERT_EQ(ej_connect(srv.config().c_str()), 0) << ej_last_error();
    int before = srv.connections();
    SCOPED_TRACE(row.json ? row.json : "(null)");
    EXPECT_EQ(ej_connect(row.json), -1);
    EXPECT_STREQ(ej_last_error(), row.text);
    EXPECT_EQ(ej_status(), 0);
    EXPECT_TRUE(srv.wait_closed());
    EXPECT_EQ(srv.connections(), before);
    // No LOGOUT for a connection dropped this way.
    EXPECT_EQ(untagged(srv).back(), "LOGIN \"alice\" \"secret\"");
  }
}

TEST(Config, TypeRulesAndDefaults) {
  // Each key has its type; true and false are switches like 1 and 0; null
  // is absent. Anything else is refused, never read as 0 or cut short.
  struct Row {
    // Fractions are dropped, so 143.9 gives port 143 and 5.5 gives 5 seconds, and an ssl of 2
    // becomes 1. A timeout of 0 is kept as 0, not replaced by the default, and an unknown key is
    // ignored even when it holds an array.
    const char *json;
    int port, ssl, timeout_s;
  } rows[] = {
      {R"({"host":"h","user":"u"})", 993, 1, 120},
      {R"({"host":"h","user":"u","ssl":true})", 993, 1, 120},
      {R"({"host":"h","user":"u","ssl":false,"port":143})", 143, 0, 120},
      {R"({"host":"h","user":"u","ssl":null,"port":143.9,"timeout_s":0})", 143, 1, 0},
      {R"({"host":"h","user":"u","ssl":2,"port":65535,"timeout_s":5.5})", 65535, 1, 5},
      {R"({"host":"h","user":"u","ssl":0,"unknown":[1]})", 993, 0, 120},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.json);
    EjCfg cfg;
    // Defaults go in before parsing, for the keys a row leaves out: the first row must come out as
    // 993, 1 and 120.
    cfg_defaults(&cfg);
    ASSERT_EQ(cfg_from_json(&cfg, row.json), 0) << s_last_error;
    EXPECT_EQ(cfg.port, row.port);
    EXPECT_EQ(cfg.ssl, row.ssl);
    EXPECT_EQ(cfg.timeout_s, row.timeout_s);
  }
  // Each is one byte over its limit of 255 or 511. Dropping a character with substr(1) further
  // down gives the longest texts that still fit, so both sides of each limit are tested.
  std::string host(256, 'h'), pass(512, 'p');
  struct Bad {
    std::string json;
    const char *text;
  } bad[] = {
      {R"({"host":"h","user":"u","ssl":"1"})", "config key ssl must be true, false or a number"},
      {R"({"host":"h","user":"u","ssl":[1]})", "config key ssl must be true, false or a number"},
      {R"({"host":"h","user":"u","port":"143"})", "config key port must be a number"},
      {R"({"host":"h","user":"u","port":0})", "config key port must be 1 to 65535"},
      {R"({"host":"h","user":"u","port":1e20})", "config key port must be 1 to 65535"},
      {R"({"host":"h","user":"u","timeout_s":-1})", "config key timeout_s must be 0 to 31536000"},
      {R"({"host":"h","user":"u","timeout_s":true})", "config key timeout_s must be a number"},
      {R"({"host":"h","user":"u","ca_file":7})", "config key ca_file must be a string"},
      {"{\"host\":\"h\",\"user\":\"u\",\"pass\":\"se\\u0000cret\"}", "config key pass contains a NUL byte"},
      {"{\"host\":\"h\\u0000.evil\",\"user\":\"u\"}", "config key host contains a NUL byte"},
      {"{\"host\":\"" + host + "\",\"user\":\"u\"}", "config key host is too long (at most 255 bytes)"},
      {"{\"host\":\"h\",\"user\":\"u\",\"pass\":\"" + pass + "\"}",
       "config key pass is too long (at most 511 bytes)"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.json.substr(0, 60));
    EjCfg cfg;
    cfg_defaults(&cfg);
    EXPECT_EQ(cfg_from_json(&cfg, b.json.c_str()), -1);
    EXPECT_STREQ(s_last_error, b.text);
  }
  // Texts that fit are taken whole.
  EjCfg cfg;
  cfg_defaults(&cfg);
  // A null oauth_token counts as absent, so it does not clash with pass and the field stays empty.
  std::string json = "{\"host\":\"" + host.substr(1) + "\",\"user\":\"u\",\"pass\":\"" + pass.substr(1) +
                     "\",\"oauth_token\":null}";
  ASSERT_EQ(cfg_from_json(&cfg, json.c_str()), 0);
  EXPECT_EQ(std::string(cfg.host), host.substr(1));
  EXPECT_EQ(std::string(cfg.pass), pass.substr(1));
  EXPECT_STREQ(cfg.oauth, "");
}

TEST_F(Connect, SslTrueMeansTls) {
  // Against a plain server, so the handshake fails: what matters is that
  // the password was never sent in clear.
  FakeImap srv;
  std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
                    ",\"ssl\":true,\"user\":\"alice\",\"pass\":\"secret\",\"timeout_s\":2}";
  EXPECT_EQ(ej_connect(cfg.c_str()), -1);
  // rfind with position 0 tests for a prefix. Only the start is fixed, because the cause named
  // after it depends on how the fake server takes the handshake bytes.
  EXPECT_EQ(std::string(ej_last_error()).rfind("TLS handshake failed: ", 0), 0u) << ej_last_error();
  EXPECT_EQ(s_cfg.ssl, 1);
  for (const auto &line : srv.lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(Connect, GreetingAndCapabilityFailures) {
  struct Row {
    std::string greeting;
    bool close_after;
    std::string capability;  // reply template, "" for the default
    const char *text;
  } rows[] = {
      {"", true, "", "no greeting from server"},
      {"HELLO there\r\n", false, "", "unexpected greeting: HELLO there"},
      {"+ " + std::string(200, 'g') + "\r\n", false, "", nullptr},
      {"* OK hi\r\n", false, "$TAG NO not today\r\n", "CAPABILITY failed"},
      {"* OK hi\r\n", false, "$TAG BAD what\r\n", "CAPABILITY failed"},
      {"* OK hi\r\n", false, "* partial\r\n", "CAPABILITY failed: connection closed by server"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.greeting.substr(0, 20));
    FakeImap srv;
    srv.set_greeting(row.greeting, row.close_after);
    // The first character doubles as the switch for closing: the partial reply starts with * and
    // the server hangs up after it, before any tagged completion. The NO and BAD replies start
    // with $TAG and leave the connection open.
    if (!row.capability.empty()) srv.on("CAPABILITY", row.capability, row.capability[0] == '*');
    EXPECT_EQ(ej_connect(srv.config().c_str()), -1);
    // The error quotes at most 80 bytes of the greeting: from the plus sign, the space and 200
    // letters it keeps the first two characters and 78 letters.
    std::string want = row.text ? row.text : "unexpected greeting: " + row.greeting.substr(0, 80);
    EXPECT_EQ(std::string(ej_last_error()), want);
    EXPECT_EQ(ej_status(), 0);
    EXPECT_EQ(s_conn.fd, -1);
    EXPECT_TRUE(srv.wait_closed());
  }
}

TEST_F(Connect, AnyUntaggedGreetingPassesAndLeftoverBytesServeTheNextCommand) {
  FakeImap srv;
  // PREAUTH and BYE pass alike; the capability line pipelined after the
  // greeting is simply collected by CAPABILITY.
  srv.set_greeting("* BYE but carry on\r\n* CAPABILITY IMAP4rev1\r\n");
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0) << ej_last_error();
  EXPECT_EQ(ej_status(), 2);
}

TEST_F(Connect, LoginRefusedOrNotAttempted) {
  FakeImap srv;
  srv.on("LOGIN", "$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EXPECT_EQ(ej_connect(srv.config("\"pass\":\"wrong\"").c_str()), -1);
  EXPECT_EQ(std::string(ej_last_error()),
            std::string(kAuthFailed) + ": the server said: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(ej_status(), 0);

  // Neither password nor token: greeting and CAPABILITY, then no login.
  FakeImap srv2;
  EXPECT_EQ(ej_connect(srv2.config("").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), kAuthFailed);
  EXPECT_TRUE(srv2.wait_closed());
  EXPECT_EQ(untagged(srv2), (std::vector<std::string>{"CAPABILITY"}));

  // A server that hangs up during the login: that is what the error says,
  // not a refusal of the credentials.
  FakeImap srv3;
  // An empty reply with true makes the server close the connection without answering LOGIN.
  srv3.on("LOGIN", "", true);
  EXPECT_EQ(ej_connect(srv3.config().c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "connection closed by server");
}

TEST_F(Connect, ServerClosingAfterLoginIsNotDeadUntilATransportError) {
  FakeImap srv;
  srv.on("LOGIN", "$TAG OK welcome\r\n", true);
  ASSERT_EQ(ej_connect(srv.config().c_str()), 0);
  EXPECT_TRUE(srv.wait_closed());
  // No command has been sent since the login, so the library has not noticed the close yet; status
  // reports its recorded state and does not probe the socket.
  EXPECT_EQ(ej_status(), 2);
  // LOGOUT then finds the stream ended; disconnect still succeeds.
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(ej_status(), 0);
}

TEST_F(Connect, DisconnectWithoutConnectionTouchesNothing) {
  ej_disconnect();
  // open takes the lowest free descriptor number, which may be the one an earlier socket had. If a
  // disconnect closed a remembered number again, it would hit this file and F_GETFD would return
  // -1.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_EQ(ej_disconnect(), 0);
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a host descriptor was closed";
  EXPECT_EQ(s_conn.fd, -1);
  EXPECT_EQ(ej_status(), 0);
  close(fd);
}

TEST_F(Connect, ReconnectDropsTheOldConnectionWithoutLogout) {
  FakeImap a, b;
  ASSERT_EQ(ej_connect(a.config().c_str()), 0);
  ASSERT_EQ(ej_connect(b.config().c_str()), 0);
  EXPECT_TRUE(a.wait_closed());
  EXPECT_EQ(untagged(a), (std::vector<std::string>{"CAPABILITY", "LOGIN \"alice\" \"secret\""}));
  EXPECT_EQ(ej_status(), 2);
}

TEST_F(Connect, NoCopyOfTheSecretStaysAfterTheLogin) {
  auto wiped = [] {
    // Walks the whole array instead of stopping at the first NUL, so a remainder behind a
    // terminator counts as a leftover too.
    for (char ch : s_cfg.pass)
      if (ch) return false;
    for (char ch : s_cfg.oauth)
      if (ch) return false;
    return true;
  };
  FakeImap srv;
  ASSERT_EQ(ej_connect(srv.config("\"pass\":\"secret\"").c_str()), 0);
  EXPECT_TRUE(wiped());
  // Changes the answer to LOGIN on the same server, so that the wiping is checked after a refusal
  // as well. The token login that follows uses AUTHENTICATE, which this rule does not touch.
  srv.on("LOGIN", "$TAG NO [AUTHENTICATIONFAILED] no\r\n");
  EXPECT_EQ(ej_connect(srv.config("\"pass\":\"wrong\"").c_str()), -1);
  EXPECT_TRUE(wiped());
  EXPECT_EQ(ej_connect(srv.config("\"oauth_token\":\"tok\"").c_str()), 0);
  EXPECT_TRUE(wiped());
}
