// The ej program when its connection is cut: every command, cut after each
// line it sends and inside the answers at several byte offsets, through a
// proxy in front of the private Dovecot. Whatever the point, a cut before
// the work is done is an error (exit 1, a message naming the lost
// connection) and never a result that reads as a success or an empty
// account.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dovecot_fixture.h"
#include "run_ej.h"
#include "tcp_proxy.h"
#include "test_files.h"

using ej::test::Dovecot;
using ej::test::EjResult;
using ej::test::EnvList;
using ej::test::run_ej;
using ej::test::shared_dovecot;
using ej::test::TcpProxy;
using ej::test::unique_name;
namespace fs = std::filesystem;

namespace {

std::string message(int i, bool attachment) {
  std::string m = "From: s@example.com\r\nTo: r@example.com\r\nSubject: cut " + std::to_string(i) +
                  "\r\nMIME-Version: 1.0\r\n";
  std::string pad;
  while (pad.size() < 2000) pad += "A line of text so that the answers span several reads.\r\n";
  if (!attachment) return m + "\r\n" + pad;
  return m + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + pad +
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgcICQ==\r\n--b--\r\n";
}

// Whether some line of out is a JSON object that reports success: a result
// with status or state 2, or a folder list / probe / search answer (an array,
// or an object without "event").
bool reports_success(const std::string &out) {
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
    if (!d) continue;
    yyjson_val *r = yyjson_doc_get_root(d);
    bool ok = false;
    if (yyjson_is_arr(r)) {
      ok = true;
    } else if (yyjson_is_obj(r)) {
      const char *event = yyjson_get_str(yyjson_obj_get(r, "event"));
      yyjson_val *status = yyjson_obj_get(r, "status"), *state = yyjson_obj_get(r, "state");
      if (!event)
        ok = true;
      else if (std::string(event) == "result")
        ok = yyjson_get_sint(status) == 2 || yyjson_get_sint(state) == 2;
    }
    yyjson_doc_free(d);
    if (ok) return true;
  }
  return false;
}

class CliCuts : public ::testing::Test {
 protected:
  void SetUp() override {
    EJ_REQUIRE_DOVECOT();
    d = &shared_dovecot();
    proxy = std::make_unique<TcpProxy>(d->host(), d->port());
  }
  EjResult ej(std::vector<std::string> args) const {
    std::vector<std::string> c = {"--host",    proxy->host(), "--port", std::to_string(proxy->port()),
                                  "--no-tls",  "--user",      d->user(), "--timeout",
                                  "10"};
    args.insert(args.end(), c.begin(), c.end());
    EnvList e = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}, {"EJ_PASSWORD", d->pass()}};
    return run_ej(args, e);
  }
  Dovecot *d = nullptr;
  std::unique_ptr<TcpProxy> proxy;
  ej::test::TempDir home{"ej-cut-home"};
  ej::test::TempDir work{"ej-cut"};
};

}  // namespace

TEST_F(CliCuts, EveryCommandReportsACutConnectionAsAnError) {
  std::string f = unique_name("Cut"), g = unique_name("CutToo");
  d->create_folder(d->user(), f);
  d->create_folder(d->user(), g);
  std::vector<std::string> fm, gm;
  for (int i = 0; i < 6; i++) fm.push_back(message(i, i % 2 == 1));
  for (int i = 0; i < 3; i++) gm.push_back(message(100 + i, false));
  d->append_many(d->user(), f, fm);
  d->append_many(d->user(), g, gm);

  // {{args}, whether it writes an archive (a fresh directory per run)}
  struct Case {
    std::vector<std::string> args;
    bool archive;
  };
  const std::vector<Case> cases = {
      {{"folders"}, false},
      {{"folders", "--json"}, false},
      {{"probe", f}, false},
      {{"probe", f, "--json"}, false},
      {{"search", f}, false},
      {{"search", f, "--json"}, false},
      {{"fetch", f, "1"}, false},
      {{"fetch", f, "1", "--json"}, false},
      {{"export", f}, true},
      {{"export", f, "--json"}, true},
      {{"export-all", "--folder", f, "--folder", g}, true},
      {{"export-all", "--folder", f, "--folder", g, "--json"}, true},
  };
  int runs = 0;
  std::set<std::string> errors;
  for (const Case &c : cases) {
    std::string name;
    for (const auto &a : c.args) name += (name.empty() ? "" : " ") + a;
    auto run = [&](int no) {
      std::vector<std::string> args = c.args;
      if (c.archive) {
        args.push_back("--dir");
        args.push_back(work.path() + "/a" + std::to_string(no));
      }
      runs++;
      return ej(args);
    };
    // Whole, to learn how many lines it sends and bytes it receives.
    int before = proxy->connections();
    EjResult whole = run(runs);
    ASSERT_EQ(whole.code, 0) << name << "\n" << whole.err;
    ASSERT_TRUE(proxy->wait_no_open());
    ASSERT_EQ(proxy->connections(), before + 1) << name;
    ej::test::ProxyCounts n = proxy->per_connection().back();
    ASSERT_GT(n.client_lines, 3u) << name;

    auto check_failed = [&](const EjResult &r, const std::string &where) {
      EXPECT_EQ(r.code, 1) << name << ", " << where << "\n" << r.out << r.err;
      // The error is the last line (a progress display may come before it).
      std::string last = r.err.substr(r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0) + 1);
      if (r.err.find('\n') == r.err.size() - 1) last = r.err;
      EXPECT_EQ(last.rfind("ej: ", 0), 0u) << name << ", " << where << "\n" << r.err;
      EXPECT_FALSE(reports_success(r.out)) << name << ", " << where << "\n" << r.out;
      bool named = last.find("connection") != std::string::npos || last.find("no greeting") != std::string::npos;
      EXPECT_TRUE(named) << name << ", " << where << "\n" << r.err;
      errors.insert(last);
    };
    // Cut after each line but the last (LOGOUT, whose answer the program
    // does not need): the answer to that line never arrives. Odd lines end
    // with a close, even ones with a reset.
    for (std::uint64_t line = 1; line < n.client_lines; line++) {
      ej::test::CutMode mode = line % 2 ? ej::test::CutMode::kClose : ej::test::CutMode::kReset;
      proxy->cut_after_client_lines(line, mode);
      EjResult r = run(runs);
      check_failed(r, "cut after line " + std::to_string(line) + (line % 2 ? "" : " (reset)"));
      ASSERT_TRUE(proxy->wait_no_open());
    }
    // Cut inside the answers, at nine points spread over them.
    for (int k = 1; k <= 9; k++) {
      std::uint64_t at = n.to_client_bytes * static_cast<std::uint64_t>(k) / 10;
      proxy->cut_after_server_bytes(at);
      EjResult r = run(runs);
      ASSERT_TRUE(proxy->wait_no_open());
      // A cut that falls after the last answer the program needs (inside
      // the LOGOUT answer) may leave a finished run; anything else fails.
      if (r.code == 0 && at + 64 >= n.to_client_bytes) continue;
      check_failed(r, "cut after " + std::to_string(at) + " of " + std::to_string(n.to_client_bytes) + " bytes");
    }
  }
  std::string seen;
  for (const auto &e : errors) seen += e;
  RecordProperty("runs", runs);
  std::printf("%d runs; the errors seen:\n%s", runs, seen.c_str());
}
