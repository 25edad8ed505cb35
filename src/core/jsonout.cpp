// JSON output into fixed buffers.
#include "core/jsonout.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ej::core {

bool JsonOut::raw(std::string_view s) {
  if (s.size() > room()) return false;
  std::memcpy(buf_ + len_, s.data(), s.size());
  len_ += s.size();
  terminate();
  return true;
}

bool JsonOut::fmt(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(buf_ + len_, cap_ - len_, f, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) > room()) {
    terminate();
    return false;
  }
  len_ += static_cast<std::size_t>(n);
  return true;
}

bool JsonOut::str(std::string_view s) {
  std::size_t start = len_;
  for (unsigned char ch : s) {
    char esc[8];
    std::string_view piece;
    switch (ch) {
      case '"': piece = "\\\""; break;
      case '\\': piece = "\\\\"; break;
      case '\n': piece = "\\n"; break;
      case '\r': piece = "\\r"; break;
      case '\t': piece = "\\t"; break;
      case '\b': piece = "\\b"; break;
      case '\f': piece = "\\f"; break;
      default:
        if (ch < 0x20) {
          std::snprintf(esc, sizeof esc, "\\u%04x", ch);
          piece = std::string_view(esc, 6);
        } else {
          piece = std::string_view(reinterpret_cast<const char *>(&ch), 1);
        }
    }
    if (piece.size() > room()) {
      rollback(start);
      return false;
    }
    std::memcpy(buf_ + len_, piece.data(), piece.size());
    len_ += piece.size();
  }
  terminate();
  return true;
}

}  // namespace ej::core
