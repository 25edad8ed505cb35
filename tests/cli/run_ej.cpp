// The child-process runner of the program tests: posix_spawn with a new
// session (so there is no controlling terminal to prompt on), pipes for
// both outputs, poll to read them.
#include "run_ej.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace ej::test {

EjChild::EjChild(const std::vector<std::string> &args, const EnvList &env) {
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin"};
  for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char *v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  for (const auto &[k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<std::string> argv_text = {EJ_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv, envp;
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session, and the default signal actions whatever the test
  // process has.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, EJ_BINARY, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
}

EjChild::~EjChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads what is there within timeout_ms; false once both outputs closed.
bool EjChild::pump(int timeout_ms) {
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = poll(p, 2, timeout_ms);
  if (n < 0 && errno != EINTR) return false;
  for (int i = 0; i < 2; i++) {
    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = read(p[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? r_.out : r_.err).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      close(p[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool EjChild::wait_stdout(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred(r_.out)) {
    if (std::chrono::steady_clock::now() >= deadline || out_fd_ < 0) return false;
    pump(50);
  }
  return true;
}

void EjChild::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

EjResult EjChild::finish() {
  // A child that hangs is killed after two minutes, so a test fails rather
  // than waits for ctest's timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (pump(1000)) {
    if (std::chrono::steady_clock::now() >= deadline && pid_ > 0) kill(pid_, SIGKILL);
  }
  int st = 0;
  if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
    r_.code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
  pid_ = -1;
  return r_;
}

}  // namespace ej::test
