// Runs the C host program (public header and libej only) against Dovecot.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "dovecot_fixture.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;

namespace {

// Runs the host with one argument; its exit code, and its standard output
// followed by its standard error in out.
int run_host(const std::string &arg, std::string *out) {
  ej::test::ChildOptions opt;
  opt.inherit_env = true;
  ej::test::ChildResult r = ej::test::run_child({EJ_C_HOST, arg}, opt);
  *out = r.out + r.err;
  return r.code;
}

}  // namespace

TEST(CHost, LogsInThroughThePublicInterfaceOnly) {
  if (!Dovecot::available()) GTEST_SKIP() << "dovecot is not installed";
  Dovecot &d = shared_dovecot();
  std::string base = "{\"host\":\"" + d.host() + "\",\"port\":" + std::to_string(d.port()) + ",\"ssl\":0,\"user\":\"" +
                     d.user(0) + "\",\"pass\":\"";
  std::string out;
  EXPECT_EQ(run_host(base + d.pass(0) + "\"}", &out), 0) << out;
  EXPECT_EQ(out, "status 2\nstatus 0\n");

  out.clear();
  EXPECT_EQ(run_host(base + "wrong\"}", &out), 1) << out;
  EXPECT_EQ(out, "IMAP authentication failed (bad credentials or provider rejected mechanism): the server said: "
                 "[AUTHENTICATIONFAILED] Authentication failed.\n");
}
