// STARTTLS and the login rules around clear text against the scripted fake
// server (which can upgrade with a throwaway certificate): the exact lines
// sent, every way the upgrade fails without going on in clear, and the
// protocol trace with its secrets and bodies left out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <ej.h>

#include "core/command.h"
#include "core/config.h"
#include "core/conn.h"
#include "core/error.h"
#include "fake_imap.h"
#include "test_certs.h"

using namespace ej::core;
using ej::test::FakeCommand;
using ej::test::FakeImap;
using ej::test::FakeReply;

namespace {

// One throwaway CA for the whole binary.
const ej::test::TestCerts &certs() { return ej::test::shared_test_certs(); }

// A full reply: the untagged data line, then the completion, where the fake server puts the
// command's own tag for $TAG.
constexpr const char *kCapsStarttls = "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\r\n$TAG OK done\r\n";

std::vector<std::string> untagged(const FakeImap &srv) {
  std::vector<std::string> out;
  for (const auto &c : srv.commands()) out.push_back(c.tag.rfind("EJ", 0) == 0 ? c.line.substr(7) : "<" + c.line + ">");
  return out;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected trace.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Starttls : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, but gtest still runs TearDown, so ej_disconnect is also
  // called with no connection open.
  void SetUp() override {
    if (!ej::test::openssl_available()) GTEST_SKIP() << "needs openssl";
  }
  void TearDown() override { ej_disconnect(); }
  // extra follows the timeout value directly, so it must be empty or start with a comma, as the
  // text from ca() does. No ssl key is written, which leaves ssl at its default of 1, as starttls
  // requires.
  std::string cfg(const FakeImap &srv, const std::string &extra) const {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
           ",\"user\":\"alice\",\"pass\":\"secret\",\"timeout_s\":2" + extra + "}";
  }
  std::string ca() const { return ",\"ca_file\":\"" + certs().ca + "\""; }
};

}  // namespace

// An explicit starttls key decides. Without one the upgrade happens on port 143 while ssl is on,
// so 143 alone gives true, and 143 with ssl false or 1143 alone gives false. The rows use no
// fixture, so they run without openssl too.
TEST(StarttlsRule, WhenTheConnectionIsUpgraded) {
  struct Row {
    const char *json;
    bool upgraded;
  } rows[] = {
      {R"({"host":"h","user":"u"})", false},
      {R"({"host":"h","user":"u","port":143})", true},
      {R"({"host":"h","user":"u","port":143,"starttls":false})", false},
      {R"({"host":"h","user":"u","port":143,"ssl":false})", false},
      {R"({"host":"h","user":"u","port":1143,"starttls":true})", true},
      {R"({"host":"h","user":"u","port":1143})", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.json);
    EjCfg c;
    cfg_defaults(&c);
    ASSERT_EQ(cfg_from_json(&c, row.json), 0) << s_last_error;
    EXPECT_EQ(cfg_uses_starttls(c), row.upgraded);
  }
  EjCfg c;
  cfg_defaults(&c);
  // Clear text and an upgrade contradict each other, so the pair is refused instead of letting one
  // key win.
  EXPECT_EQ(cfg_from_json(&c, R"({"host":"h","user":"u","ssl":0,"starttls":true})"), -1);
  EXPECT_STREQ(s_last_error, "starttls needs TLS: ssl must not be false");
}

TEST_F(Starttls, UpgradesVerifiesAndAsksTheCapabilitiesAgain) {
  FakeImap srv;
  // With false the fake starts in clear and turns to TLS after STARTTLS, so the greeting and the
  // first CAPABILITY pass unencrypted.
  srv.set_tls(certs().server_cert, certs().server_key, false);
  srv.on("CAPABILITY", kCapsStarttls);
  srv.on("STARTTLS", "$TAG OK begin TLS now\r\n");
  ASSERT_EQ(ej_connect(cfg(srv, ",\"starttls\":true" + ca()).c_str()), 0) << ej_last_error();
  EXPECT_EQ(s_conn.use_tls, 1);
  EXPECT_EQ(ej_status(), 2);
  CmdPtr cmd = cmd_new(&s_conn);
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), 0);
  // CAPABILITY is sent twice because an answer received in clear may have been altered on the way,
  // so it must not be relied on once TLS is up. LOGIN comes after both, and NOOP shows that the
  // upgraded session carries further commands.
  EXPECT_EQ(untagged(srv), (std::vector<std::string>{"CAPABILITY", "STARTTLS", "CAPABILITY", "LOGIN \"alice\" \"secret\"",
                                                      "NOOP"}));
}

TEST_F(Starttls, EveryFailureStopsBeforeTheLogin) {
  // In the row with bytes after the OK, the extra line arrives in clear. If it stayed in the input
  // buffer, it would later be read as if it had come through TLS, so the connect has to end there.
  struct Row {
    const char *what;
    std::string caps;       // CAPABILITY reply
    std::string starttls;   // STARTTLS reply, "" for the default
    bool tls;               // the fake upgrades
    bool with_ca;
    std::string error;
    // Empty where the handshake bytes reach a server that still reads text lines; the lines it
    // makes of them are not predictable, so they are not compared.
    std::vector<std::string> sent;
  } rows[] = {
      {"not offered", "* CAPABILITY IMAP4rev1\r\n$TAG OK done\r\n", "", true, true,
       "STARTTLS failed: the server does not offer STARTTLS", {"CAPABILITY"}},
      {"refused", kCapsStarttls, "$TAG NO [UNAVAILABLE] no TLS today\r\n", true, true,
       "STARTTLS failed: the server refused: [UNAVAILABLE] no TLS today", {"CAPABILITY", "STARTTLS"}},
      {"bytes after the OK", kCapsStarttls, "$TAG OK begin\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n", true, true,
       "STARTTLS failed: the server sent data after its answer, before the TLS handshake", {"CAPABILITY", "STARTTLS"}},
      {"certificate from an unknown authority", kCapsStarttls, "", true, false,
       "TLS handshake failed: the certificate is issued by an unknown authority", {"CAPABILITY", "STARTTLS"}},
      {"OK but no TLS follows", kCapsStarttls, "$TAG OK begin\r\n", false, true, "TLS handshake failed: ", {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeImap srv;
    if (row.tls) srv.set_tls(certs().server_cert, certs().server_key, false);
    srv.on("CAPABILITY", row.caps);
    srv.on("STARTTLS", row.starttls.empty() ? "$TAG OK begin\r\n" : row.starttls);
    // The number 1 switches starttls on just as true does. Without the CA file the throwaway
    // certificate has no known issuer.
    EXPECT_EQ(ej_connect(cfg(srv, ",\"starttls\":1" + std::string(row.with_ca ? ca() : "")).c_str()), -1);
    std::string err = ej_last_error();
    EXPECT_EQ(err.rfind(row.error, 0), 0u) << err;
    if (row.sent.empty()) {
      EXPECT_GT(err.size(), row.error.size()) << "the cause is named";
    }
    EXPECT_EQ(ej_status(), 0);
    EXPECT_TRUE(srv.wait_closed());
    if (!row.sent.empty()) {
      EXPECT_EQ(untagged(srv), row.sent);
    }
    for (const auto &line : srv.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(Starttls, ClearTextLoginRules) {
  // Plain on purpose to a server that offers STARTTLS: the login goes ahead.
  FakeImap offers;
  offers.on("CAPABILITY", kCapsStarttls);
  ASSERT_EQ(ej_connect(offers.config("\"pass\":\"secret\",\"warn_stderr\":false").c_str()), 0) << ej_last_error();
  EXPECT_EQ(untagged(offers), (std::vector<std::string>{"CAPABILITY", "LOGIN \"alice\" \"secret\""}));

  // Both rows must stop after CAPABILITY, before any secret is sent. The first server offers
  // STARTTLS as well, but this configuration stays in clear and the library does not upgrade by
  // itself.
  struct Row {
    const char *what;
    std::string caps, extra, error;
  } rows[] = {
      {"LOGINDISABLED in clear", "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n$TAG OK done\r\n",
       "\"pass\":\"secret\"", "IMAP authentication failed: the server takes no password without TLS (LOGINDISABLED)"},
      {"token without XOAUTH2", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n$TAG OK done\r\n", "\"oauth_token\":\"tok\"",
       "IMAP authentication failed: the server does not offer XOAUTH2"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeImap srv;
    srv.on("CAPABILITY", row.caps);
    EXPECT_EQ(ej_connect(srv.config(row.extra).c_str()), -1);
    EXPECT_EQ(std::string(ej_last_error()), row.error);
    EXPECT_TRUE(srv.wait_closed());
    EXPECT_EQ(untagged(srv), (std::vector<std::string>{"CAPABILITY"}));
  }
}

TEST_F(Starttls, TraceShowsEveryLineButNoSecretOrBody) {
  ej::test::TestCerts c = certs();
  std::string path = c.dir + "/trace.txt";
  FakeImap srv;
  srv.set_tls(c.server_cert, c.server_key, false);
  srv.on("CAPABILITY", kCapsStarttls);
  srv.on("STARTTLS", "$TAG OK begin\r\n");
  // The literal {11} announces the 11 bytes of hello world, which the trace must replace by their
  // count. The escape character in the tagged line could act on a terminal that shows the trace,
  // so a question mark is expected in its place.
  srv.on("NOOP", "* 1 FETCH (UID 7 BODY[] {11}\r\nhello world)\r\n$TAG OK \x1b[2J done\r\n");
  ASSERT_EQ(ej_connect(cfg(srv, ",\"starttls\":true" + ca() + ",\"trace_file\":\"" + path + "\"").c_str()), 0)
      << ej_last_error();
  CmdPtr cmd = cmd_new(&s_conn);
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), 0);
  cmd.reset();
  // Has to come before the file is read, because the expected trace ends with the LOGOUT exchange.
  ej_disconnect();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The digits of a tag vary, so they are replaced to keep the expected text independent of them.
  std::string trace = std::regex_replace(slurp(path), std::regex("EJ[0-9]{4}"), "TAG");
  // Lines after the handshake are readable because the trace records them outside the encryption.
  // The TLS line names the exact version and cipher, so another TLS library or other settings can
  // change it.
  EXPECT_EQ(trace,
            "S: * OK fake IMAP ready\n"
            "C: TAG CAPABILITY\n"
            "S: * CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\n"
            "S: TAG OK done\n"
            "C: TAG STARTTLS\n"
            "S: TAG OK begin\n"
            "-- TLS established (TLSv1.3, TLS1-3-CHACHA20-POLY1305-SHA256)\n"
            "C: TAG CAPABILITY\n"
            "S: * CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN\n"
            "S: TAG OK done\n"
            "C: TAG LOGIN ***\n"
            "S: TAG OK LOGIN completed\n"
            "C: TAG NOOP\n"
            "S: * 1 FETCH (UID 7 BODY[] {11}[11 bytes])\n"
            "S: TAG OK ?[2J done\n"
            "C: TAG LOGOUT\n"
            "S: * BYE logging out\n"
            "S: TAG OK LOGOUT completed\n");

  // XOAUTH2: the mechanism shows, the response and the answer to the
  // server's challenge do not.
  FakeImap oauth;
  std::string tag;
  oauth.on("AUTHENTICATE", [&](const FakeCommand &cmd) {
    tag = cmd.tag;
    return FakeReply::text("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
  });
  oauth.on("", [&](const FakeCommand &) { return FakeReply::text(tag + " NO bad token\r\n"); });
  EXPECT_EQ(ej_connect(oauth.config("\"oauth_token\":\"tok-123\",\"trace_file\":\"" + path + "\"").c_str()), -1);
  trace = std::regex_replace(slurp(path), std::regex("EJ[0-9]{4}"), "TAG");
  // Searched for instead of compared whole, so the check holds whether or not lines of the earlier
  // session are still in the file. The bare C: line is the empty answer to the challenge.
  EXPECT_NE(trace.find("C: TAG AUTHENTICATE XOAUTH2 ***\nS: + eyJzdGF0dXMiOiI0MDEifQ==\nC: \nS: TAG NO bad token\n"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("dG9r"), std::string::npos);

  // A trace file that cannot be opened fails the connect instead of letting it go on untraced, and
  // the error names the path and the system's reason.
  EXPECT_EQ(ej_connect(srv.config("\"pass\":\"x\",\"trace_file\":\"/nonexistent/dir/t\"").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "cannot open trace file /nonexistent/dir/t: No such file or directory");
}
