// Runs the C host program (public header and libej only) against Dovecot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "dovecot_fixture.h"

using ej::test::Dovecot;
using ej::test::shared_dovecot;

namespace {

// Runs the host with one argument; returns its exit code and its output
// (standard output and standard error together).
int run_host(const std::string &arg, std::string *out) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    execl(EJ_C_HOST, EJ_C_HOST, arg.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) out->append(buf.data(), static_cast<std::size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
  EXPECT_EQ(out, "IMAP authentication failed (bad credentials or provider rejected mechanism)\n");
}
