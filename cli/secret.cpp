// Reading secrets: from a file, from a command's output, or typed at a
// prompt on the terminal with echo off; buffers are wiped once the login is
// done.
#include "secret.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ej::cli {

// Brings a password or token into the fixed buffer of a Secret from a file, a command's output or
// a typed line. The file and command readers keep the first line without its ending, clear the
// bytes after it and explain a failure in error. The prompt reads from the terminal with echo off
// and shares the saved settings with a signal handler through globals. The readers wipe the target
// first, so an early failure leaves no older secret in it.
bool Secret::set(std::string_view s) {
  wipe();
  if (s.size() >= kCapacity) return false;
  std::memcpy(buf_, s.data(), s.size());
  len_ = s.size();
  return true;
}

void Secret::take(Secret &other) {
  wipe();
  // other must be a different object, since this one was wiped just before the copy. Wiping other
  // afterwards leaves a single copy of the secret.
  std::memcpy(buf_, other.buf_, other.len_);
  len_ = other.len_;
  other.wipe();
}

void Secret::wipe() {
  // Unlike a plain memset, explicit_bzero is not dropped by the compiler when the buffer is not
  // read again.
  explicit_bzero(buf_, sizeof buf_);
  len_ = 0;
}

void wipe_string(std::string *s) {
  // Must come before clear(), which resets the length without erasing the characters.
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

void warn_if_shared(int fd, const std::string &path, const char *what) {
  struct stat st{};
  // Checks the open descriptor, so the mode belongs to the file being read even if path is
  // replaced meanwhile. It only warns; reading goes on.
  if (fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    std::fprintf(stderr, "ej: warning: %s holds %s and can be read by other users; run: chmod 600 %s\n", path.c_str(),
                 what, path.c_str());
}

bool read_secret_file(const std::string &path, Secret *out, std::string *error) {
  out->wipe();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  warn_if_shared(fd, path, "a secret");
  std::size_t len = 0;
  for (;;) {
    // Tested before read, because asking for 0 bytes would return 0 and look like the end of the
    // file.
    if (len == Secret::kCapacity) {
      close(fd);
      out->wipe();
      *error = path + " is too long for a password or token";
      return false;
    }
    ssize_t n = read(fd, out->buf_ + len, Secret::kCapacity - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      out->wipe();
      return false;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  close(fd);
  // The first line only, without "\n" or "\r\n".
  const void *nl = std::memchr(out->buf_, '\n', len);
  // For "abc\r\nxyz" the newline is at 4, and dropping the '\r' makes the end 3.
  std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - out->buf_) : len;
  if (end > 0 && out->buf_[end - 1] == '\r') end--;
  // Clears the line ending and any further lines, so the buffer holds nothing but the secret.
  explicit_bzero(out->buf_ + end, Secret::kCapacity - end);
  out->len_ = end;
  if (end == 0) {
    *error = path + " is empty";
    return false;
  }
  return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether word names a shell: its last path component is sh or ends in
// "sh" (bash, dash, zsh, ...).
bool is_shell(const std::string &word) {
  // Without a slash, npos + 1 wraps to 0 and the whole word is taken.
  std::string base = word.substr(word.find_last_of('/') + 1);
  return base.size() >= 2 && base.compare(base.size() - 2, 2, "sh") == 0;
}

}  // namespace

std::vector<std::string> command_argv(const std::string &cmd) {
  std::vector<std::string> argv;
  std::size_t at = 0;
  while (at < cmd.size()) {
    while (at < cmd.size() && is_blank(cmd[at])) at++;
    if (at == cmd.size()) break;
    // Quotes have no meaning elsewhere, but a script after "-c" must stay one argument: sh -c 'a b
    // | c' gives "sh", "-c" and "a b | c". One matching outer pair of quotes is dropped, as a
    // shell would do.
    if (argv.size() == 2 && is_shell(argv[0]) && argv[1] == "-c") {
      // The rest is the shell's script, as written.
      std::string script = cmd.substr(at);
      while (!script.empty() && is_blank(script.back())) script.pop_back();
      if (script.size() >= 2 && (script[0] == '\'' || script[0] == '"') && script.back() == script[0])
        script = script.substr(1, script.size() - 2);
      argv.push_back(script);
      break;
    }
    std::size_t end = at;
    while (end < cmd.size() && !is_blank(cmd[end])) end++;
    argv.push_back(cmd.substr(at, end - at));
    at = end;
  }
  return argv;
}

bool run_secret_command(const std::string &cmd, Secret *out, std::string *error) {
  out->wipe();
  std::vector<std::string> args = command_argv(cmd);
  if (args.empty()) {
    *error = "the password command is empty";
    return false;
  }
  const std::string what = "the password command " + args[0];
  std::vector<char *> argv;
  // The pointers lead into args, which must stay unchanged until the spawn.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the command; the duplicate made on
  // descriptor 1 does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "cannot run " + what + ": " + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  // Looks the program up in PATH and returns the error code itself, so messages use rc and not
  // errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The read loop would never see the end of the output while this process held a write end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *error = "cannot run " + what + ": " + std::strerror(rc);
    return false;
  }
  // The output goes straight into the secret's storage; what does not fit
  // is read (so the command can finish) and wiped.
  std::size_t len = 0;
  char spill[512];
  for (;;) {
    bool room = len < Secret::kCapacity;
    ssize_t n = room ? read(fds[0], out->buf_ + len, Secret::kCapacity - len) : read(fds[0], spill, sizeof spill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room) len += static_cast<std::size_t>(n);
  }
  explicit_bzero(spill, sizeof spill);
  close(fds[0]);
  int status = 0;
  // Collects the exit status, so no zombie process is left; an interrupted wait is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const void *nl = std::memchr(out->buf_, '\n', len);
  std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - out->buf_) : len;
  if (end > 0 && out->buf_[end - 1] == '\r') end--;
  explicit_bzero(out->buf_ + end, Secret::kCapacity - end);
  out->len_ = end;
  // The command's own failure is reported before the state of its output, since an empty output is
  // often just its result. A full buffer without a newline counts as too long because the line may
  // have gone on.
  if (WIFSIGNALED(status)) *error = what + " was ended by signal " + std::to_string(WTERMSIG(status));
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    *error = what + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  else if (end == 0)
    *error = what + " printed no password";
  else if (!nl && len == Secret::kCapacity)
    *error = what + " printed a line too long for a password or token";
  else
    return true;
  out->wipe();
  return false;
}

namespace {

// The terminal's settings while the prompt runs, for the signal handler.
int g_tty_fd = -1;
// Globals, because a signal handler receives nothing but the signal number.
termios g_tty_saved;
// Entry i belongs to kPromptSignals[i]; both loops in prompt_secret rely on the matching order.
struct sigaction g_old_actions[4];
const int kPromptSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_exit(int sig) {
  // Only async-signal-safe calls here.
  if (g_tty_fd >= 0) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
    ssize_t ignored = write(g_tty_fd, "\n", 1);
    (void)ignored;
  }
  // _exit skips exit handlers and stdio flushing, which may not run inside a signal handler.
  // SIGINT is 2, so it gives 130.
  _exit(128 + sig);
}

}  // namespace

bool prompt_secret(const std::string &prompt, Secret *out) {
  out->wipe();
  // Reaches the controlling terminal even when standard input or output is redirected.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return false;
  }
  // Filled in before the handlers are installed, so a signal finds valid settings to restore.
  g_tty_saved = saved;
  g_tty_fd = fd;
  struct sigaction sa{};
  sa.sa_handler = restore_and_exit;
  sigemptyset(&sa.sa_mask);
  // Installed before echo goes off; otherwise a signal in between could leave the terminal silent.
  for (int i = 0; i < 4; i++) sigaction(kPromptSignals[i], &sa, &g_old_actions[i]);

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // Keeps line editing with the terminal and lets the interrupt key still raise its signal.
  quiet.c_lflag |= ICANON | ISIG;
  // Also discards input typed before the prompt, so it does not become part of the secret.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  ssize_t ignored = write(fd, prompt.data(), prompt.size());
  (void)ignored;

  std::size_t len = 0;
  bool ok = true;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = len > 0;  // end of input: keep what was typed
      break;
    }
    if (c == '\n' || c == '\r') break;
    if (len + 1 >= Secret::kCapacity) continue;  // the rest of an overlong line is dropped
    out->buf_[len++] = c;
  }
  out->len_ = len;

  // Echo returns before the old signal actions do, so a signal during the cleanup still meets a
  // handler that restores the terminal.
  tcsetattr(fd, TCSAFLUSH, &saved);
  ignored = write(fd, "\n", 1);
  for (int i = 0; i < 4; i++) sigaction(kPromptSignals[i], &g_old_actions[i], nullptr);
  g_tty_fd = -1;
  close(fd);
  if (!ok) out->wipe();
  // True means the prompt was shown; out can still be empty, so the caller has to check it.
  return true;
}

}  // namespace ej::cli
