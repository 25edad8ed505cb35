// The child-process runner of the tests: posix_spawn with a new session (so
// there is no controlling terminal to prompt on), pipes for both outputs,
// poll to read them.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// Starts a program with captured output and collects its result. The constructor builds the
// environment and argument arrays, spawns the child and keeps the read ends of two pipes; pump
// moves whatever arrives into the result, and both wait_stdout and finish are loops around it.
// finish drains the pipes before it reaps, since a child blocked on a full pipe would never exit.
// A positive pid_ means a child not yet reaped.
extern "C" char **environ;

namespace ej::test {

namespace {

std::string env_name(const std::string &kv) { return kv.substr(0, kv.find('=')); }

}  // namespace

Child::Child(const std::vector<std::string> &argv_in, const ChildOptions &options) {
  std::vector<std::string> env_text;
  if (options.inherit_env) {
    for (char **e = environ; *e; e++) env_text.push_back(*e);
  } else {
    env_text.push_back("PATH=/usr/bin:/bin");
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char *v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  }
  // Not a structured binding: clang before 16 cannot capture one.
  for (const auto &var : options.env) {
    const std::string &k = var.first;
    // The old entry is removed first, because an environment with the same name twice leaves it to
    // the reader which one counts.
    std::erase_if(env_text, [&](const std::string &kv) { return env_name(kv) == k; });
    env_text.push_back(k + "=" + var.second);
  }
  // The pointer arrays point into these strings, so both text vectors must be complete before the
  // first data() is taken and must outlive the spawn.
  std::vector<std::string> argv_text = argv_in;
  std::vector<char *> argv, envp;
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 1 and
  // 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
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
  int rc = posix_spawn(&pid_, argv_text[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the reads would never see end of file and finish
  // would not end.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads what is there within timeout_ms; false once both outputs closed.
bool Child::pump(int timeout_ms) {
  // A closed output has descriptor -1, which poll ignores.
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = poll(p, 2, timeout_ms);
  if (n < 0 && errno != EINTR) return false;
  for (int i = 0; i < 2; i++) {
    // A hang-up is read too: it may leave buffered data, and only a read of 0 marks the end.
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

bool Child::wait_stdout(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs before the deadline check, so output that already arrived counts even when
  // time is up.
  while (!pred(r_.out)) {
    if (std::chrono::steady_clock::now() >= deadline || out_fd_ < 0) return false;
    pump(50);
  }
  return true;
}

void Child::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

ChildResult Child::finish() {
  // Killing a hung child makes the test fail rather than wait for ctest's
  // timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (pump(1000)) {
    if (std::chrono::steady_clock::now() >= deadline && pid_ > 0) kill(pid_, SIGKILL);
  }
  int st = 0;
  if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
    // A child ended by SIGKILL gives 128 + 9 = 137, as a shell would report it.
    r_.code = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
  // Keeps the destructor from signalling or waiting for a PID that may by now belong to another
  // process.
  pid_ = -1;
  return r_;
}

}  // namespace ej::test
