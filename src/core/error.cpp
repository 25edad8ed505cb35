// The last-error text and the debug printer.
#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ej::core {

char s_last_error[kErrCap];

void set_err(const char *fmt, ...) {
  // Format into a scratch buffer first so that an argument pointing into
  // s_last_error itself is read before the text is replaced.
  char tmp[kErrCap];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  std::snprintf(s_last_error, sizeof s_last_error, "%s", tmp);
}

std::string server_text(std::string_view line) {
  for (int word = 0; word < 2; word++) {
    std::size_t sp = line.find(' ');
    line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
  }
  std::string out;
  for (char ch : line.substr(0, kServerTextCap)) {
    auto u = static_cast<unsigned char>(ch);
    out.push_back(u < 0x20 || u >= 0x7f ? '?' : ch);
  }
  if (line.size() > kServerTextCap) out += "...";
  return out;
}

void dbg(const char *fmt, ...) {
  // Looked up on every call, so a host may switch debugging on and off.
  if (std::getenv("EJ_DEBUG") == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace ej::core
