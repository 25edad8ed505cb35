// The protocol trace. Lines go out with one write each, unbuffered, so a
// trace is complete up to the moment a process dies. Control bytes are
// shown as '?', so a trace shown on a terminal cannot drive it.
#include "core/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"

namespace ej::core {

namespace {

constexpr std::string_view kMasked = "***";

void put_visible(std::string *out, std::string_view s) {
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    out->push_back(u < 0x20 || u == 0x7f ? '?' : ch);
  }
}

void write_line(EjConn *c, const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(c->trace_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A trace that cannot be written is given up; the session goes on.
    if (n <= 0) {
      trace_close(c);
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool is_our_tag(std::string_view line) {
  if (line.size() < 7 || line[0] != 'E' || line[1] != 'J' || line[6] != ' ') return false;
  for (std::size_t i = 2; i < 6; i++)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// One line we send, as the trace shows it.
std::string shown_command(std::string_view line) {
  if (!is_our_tag(line)) return line.empty() ? std::string() : std::string(kMasked);
  std::string_view rest = line.substr(7);
  std::size_t sp = rest.find(' ');
  std::string_view verb = rest.substr(0, sp);
  std::string out(line.substr(0, 7));
  if (sp != std::string_view::npos && iequals(verb, "LOGIN")) {
    out += "LOGIN ";
    out += kMasked;
  } else if (sp != std::string_view::npos && iequals(verb, "AUTHENTICATE")) {
    // The mechanism is no secret; the initial response after it is.
    std::string_view after = rest.substr(sp + 1);
    std::size_t sp2 = after.find(' ');
    out += "AUTHENTICATE ";
    put_visible(&out, after.substr(0, sp2));
    if (sp2 != std::string_view::npos) {
      out += ' ';
      out += kMasked;
    }
  } else {
    put_visible(&out, rest);
  }
  return out;
}

}  // namespace

int trace_open(EjConn *c, const char *path) {
  trace_close(c);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_err("cannot open trace file %s: %s", path, std::strerror(errno));
    return -1;
  }
  c->trace_fd = fd;
  return 0;
}

void trace_close(EjConn *c) {
  if (c->trace_fd < 0) return;
  close(c->trace_fd);
  c->trace_fd = -1;
}

void trace_sent(EjConn *c, const void *buf, std::size_t len) {
  if (c->trace_fd < 0) return;
  std::string_view all(static_cast<const char *>(buf), len);
  std::string out;
  while (!all.empty()) {
    std::size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "C: " + shown_command(line) + "\n";
  }
  write_line(c, out);
}

void trace_record(EjConn *c, std::string_view line, const std::vector<std::pair<std::size_t, std::size_t>> &lits) {
  if (c->trace_fd < 0) return;
  std::string out = "S: ";
  std::size_t at = 0;
  for (const auto &[where, count] : lits) {
    std::size_t off = where < line.size() ? where : line.size();
    if (off < at) off = at;
    put_visible(&out, line.substr(at, off - at));
    std::string size = std::to_string(count);
    out += "{" + size + "}[" + size + " bytes]";
    at = off;
  }
  put_visible(&out, line.substr(at));
  out += '\n';
  write_line(c, out);
}

void trace_note(EjConn *c, std::string_view text) {
  if (c->trace_fd < 0) return;
  std::string out = "-- ";
  put_visible(&out, text);
  out += '\n';
  write_line(c, out);
}

}  // namespace ej::core
