// TLS against Dovecot's IMAPS listener with a throwaway CA: verified logins,
// every way verification fails, TLS against a plain port, long writes, an
// export read through the TLS read-ahead, and reconnecting without leaking
// the TLS objects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ej.h>

#include "core/command.h"
#include "core/conn.h"
#include "core/tls_stream.h"
#include "dovecot_fixture.h"
#include "test_certs.h"
#include "test_files.h"

using namespace ej::core;
using ej::test::Dovecot;
using ej::test::DovecotOptions;
using ej::test::TestCerts;

namespace {

constexpr const char *kUnknownCa = "TLS handshake failed: the certificate is issued by an unknown authority";
constexpr const char *kOtherName = "TLS handshake failed: the certificate is for another name: it names other.invalid";

// One throwaway CA for the whole binary, and one IMAPS server per
// certificate.
struct TlsWorld {
  ej::test::TempDir tmp{"ej-certs"};
  const std::string &dir = tmp.path();
  TestCerts certs;
  std::unique_ptr<Dovecot> good;   // certificate for localhost and 127.0.0.1
  std::unique_ptr<Dovecot> other;  // certificate for other.invalid

  TlsWorld() {
    // Dovecot's unprivileged processes read the certificates from here.
    chmod(dir.c_str(), 0755);
    certs = ej::test::make_test_certs(dir);
    DovecotOptions g;
    g.tls_cert = certs.server_cert;
    g.tls_key = certs.server_key;
    good = std::make_unique<Dovecot>(g);
    DovecotOptions o;
    o.tls_cert = certs.other_cert;
    o.tls_key = certs.other_key;
    other = std::make_unique<Dovecot>(o);
  }
};

TlsWorld &world() {
  static TlsWorld w;
  return w;
}

std::string tls_config(const Dovecot &d, const std::string &host, const std::string &ca_extra) {
  return "{\"host\":\"" + host + "\",\"port\":" + std::to_string(d.imaps_port()) + ",\"user\":\"" + d.user(0) +
         "\",\"pass\":\"" + d.pass(0) + "\"" + ca_extra + "}";
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Dovecot::available() || !ej::test::openssl_available()) GTEST_SKIP() << "needs dovecot and openssl";
  }
  void TearDown() override { ej_disconnect(); }
};

}  // namespace

TEST_F(Tls, VerifiedLoginCommandAndCloseNotify) {
  TlsWorld &w = world();
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(ej_connect(tls_config(*w.good, host, ",\"ca_file\":\"" + w.certs.ca + "\"").c_str()), 0)
        << ej_last_error();
    EXPECT_EQ(ej_status(), 2);
    EXPECT_EQ(s_conn.use_tls, 1);
    CmdPtr cmd = cmd_new(&s_conn);
    EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), 0);
    // A command longer than one TLS record goes out whole.
    std::string big(40000, 'a');
    EXPECT_GE(cmd_exec(cmd.get(), "NOOP %s", big.c_str()), 0) << ej_last_error();
    EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), 0);
    cmd.reset();
    EXPECT_EQ(ej_disconnect(), 0);
    EXPECT_EQ(ej_status(), 0);
  }
}

TEST_F(Tls, VerificationFailures) {
  TlsWorld &w = world();
  struct Row {
    const char *what;
    std::string cfg;
    std::string text;
  } rows[] = {
      {"no ca_file: the system CAs do not know the throwaway CA", tls_config(*w.good, "127.0.0.1", ""), kUnknownCa},
      {"a ca_file that cannot be read is an error, not the system's CAs",
       tls_config(*w.good, "127.0.0.1", ",\"ca_file\":\"/nonexistent/ca.pem\""),
       "cannot load CA file /nonexistent/ca.pem: PK - Read/write of file failed"},
      {"certificate for another name",
       tls_config(*w.other, "127.0.0.1", ",\"ca_file\":\"" + w.certs.ca + "\""), kOtherName},
      {"certificate for another name, by name",
       tls_config(*w.other, "localhost", ",\"ca_file\":\"" + w.certs.ca + "\""), kOtherName},
      {"both: another name, and an authority the system does not know", tls_config(*w.other, "localhost", ""),
       std::string(kOtherName) + "; the certificate is issued by an unknown authority"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ej_connect(row.cfg.c_str()), -1);
    EXPECT_EQ(std::string(ej_last_error()), row.text);
    EXPECT_EQ(ej_status(), 0);
    EXPECT_EQ(s_conn.fd, -1);
  }
}

TEST_F(Tls, TlsAgainstThePlainPortFailsInTheHandshake) {
  TlsWorld &w = world();
  std::string cfg = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(w.good->port()) + ",\"ssl\":1,\"user\":\"" +
                    w.good->user(0) + "\",\"pass\":\"" + w.good->pass(0) + "\",\"ca_file\":\"" + w.certs.ca + "\"}";
  EXPECT_EQ(ej_connect(cfg.c_str()), -1);
  // Dovecot's greeting is quoted, so the cause is plain.
  std::string e = ej_last_error();
  EXPECT_EQ(e.rfind("TLS handshake failed: the server answered in plain text, not TLS: * OK ", 0), 0u) << e;
  EXPECT_EQ(ej_status(), 0);
}

TEST_F(Tls, AnExportOverTlsHoldsTheServersBytes) {
  // Messages from a few bytes to several times the read-ahead buffer, read
  // by the export's worker while the connection's reader decrypts.
  TlsWorld &w = world();
  const std::string folder = ej::test::unique_name("Export");
  w.good->create_folder(w.good->user(), folder);
  std::vector<std::string> messages;
  for (std::size_t size : {std::size_t{40}, std::size_t{70000}, kTlsReadAheadBytes + 3, 3 * kTlsReadAheadBytes}) {
    std::string m = "Subject: " + std::to_string(size) + "\r\n\r\n";
    for (std::size_t i = 0; m.size() < size; i++) m += "line " + std::to_string(i) + " of the body\r\n";
    messages.push_back(m);
  }
  std::vector<uint32_t> uids = w.good->append_many(w.good->user(), folder, messages);
  ASSERT_EQ(ej_connect(tls_config(*w.good, "127.0.0.1", ",\"ca_file\":\"" + w.certs.ca + "\"").c_str()), 0)
      << ej_last_error();
  ASSERT_EQ(ej_search(folder.c_str(), nullptr), 0) << ej_last_error();
  const std::string out = w.dir + "/" + folder;
  ASSERT_EQ(ej_export_start(("{\"dir\":\"" + out + "\"}").c_str()), 0) << ej_last_error();
  for (int i = 0; i < 6000 && ej_export_status() == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ej_export_status(), 2) << ej_last_error();
  for (std::size_t i = 0; i < uids.size(); i++)
    EXPECT_TRUE(ej::test::slurp(out + "/uid-" + std::to_string(uids[i]) + ".eml") == messages[i]) << uids[i];
}

TEST_F(Tls, ReconnectingAHundredTimesLeaksNothing) {
  // Run under LeakSanitizer in the sanitizer build: the TLS objects of each
  // connection are freed before the next set-up and at every reset.
  TlsWorld &w = world();
  std::string cfg = tls_config(*w.good, "127.0.0.1", ",\"ca_file\":\"" + w.certs.ca + "\"");
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(ej_connect(cfg.c_str()), 0) << i << ": " << ej_last_error();
    if (i % 2) ej_disconnect();
  }
  ej_disconnect();
  EXPECT_EQ(s_conn.tls_objects, 0);
}

TEST_F(Tls, StarttlsOnThePlainPort) {
  // Dovecot offers STARTTLS on its plain listener once it has a certificate.
  TlsWorld &w = world();
  std::string base = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(w.good->port()) +
                     ",\"starttls\":true,\"user\":\"" + w.good->user(0) + "\",\"pass\":\"" + w.good->pass(0) + "\"";
  ASSERT_EQ(ej_connect((base + ",\"ca_file\":\"" + w.certs.ca + "\"}").c_str()), 0) << ej_last_error();
  EXPECT_EQ(s_conn.use_tls, 1);
  CmdPtr cmd = cmd_new(&s_conn);
  EXPECT_EQ(cmd_exec2(cmd.get(), "NOOP"), 0);
  cmd.reset();
  ej_disconnect();
  EXPECT_EQ(ej_connect((base + "}").c_str()), -1);
  EXPECT_STREQ(ej_last_error(), "TLS handshake failed: the certificate is issued by an unknown authority");
}
