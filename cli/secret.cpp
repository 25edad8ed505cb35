// Reading secrets: from a file, or typed at a prompt on the terminal with
// echo off; buffers are wiped once the login is done.
#include "secret.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ej::cli {

bool Secret::set(std::string_view s) {
  wipe();
  if (s.size() >= kCapacity) return false;
  std::memcpy(buf_, s.data(), s.size());
  len_ = s.size();
  return true;
}

void Secret::take(Secret &other) {
  wipe();
  std::memcpy(buf_, other.buf_, other.len_);
  len_ = other.len_;
  other.wipe();
}

void Secret::wipe() {
  explicit_bzero(buf_, sizeof buf_);
  len_ = 0;
}

void wipe_string(std::string *s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

void warn_if_shared(int fd, const std::string &path, const char *what) {
  struct stat st{};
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
  std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - out->buf_) : len;
  if (end > 0 && out->buf_[end - 1] == '\r') end--;
  explicit_bzero(out->buf_ + end, Secret::kCapacity - end);
  out->len_ = end;
  if (end == 0) {
    *error = path + " is empty";
    return false;
  }
  return true;
}

namespace {

// The terminal's settings while the prompt runs, for the signal handler.
int g_tty_fd = -1;
termios g_tty_saved;
struct sigaction g_old_actions[4];
const int kPromptSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_exit(int sig) {
  // Only async-signal-safe calls here.
  if (g_tty_fd >= 0) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
    ssize_t ignored = write(g_tty_fd, "\n", 1);
    (void)ignored;
  }
  _exit(128 + sig);
}

}  // namespace

bool prompt_secret(const std::string &prompt, Secret *out) {
  out->wipe();
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return false;
  }
  g_tty_saved = saved;
  g_tty_fd = fd;
  struct sigaction sa{};
  sa.sa_handler = restore_and_exit;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; i++) sigaction(kPromptSignals[i], &sa, &g_old_actions[i]);

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON | ISIG;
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

  tcsetattr(fd, TCSAFLUSH, &saved);
  ignored = write(fd, "\n", 1);
  for (int i = 0; i < 4; i++) sigaction(kPromptSignals[i], &g_old_actions[i], nullptr);
  g_tty_fd = -1;
  close(fd);
  if (!ok) out->wipe();
  return true;
}

}  // namespace ej::cli
