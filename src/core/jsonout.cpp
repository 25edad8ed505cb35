// JSON output into fixed buffers.
#include "core/jsonout.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ej::core {

// Appends to a fixed buffer so that a piece goes in whole or the length stays as it was. raw
// measures before it copies; fmt lets vsnprintf write and then judges the result; str escapes into
// a temporary string first, so the escaped length decides whether it fits.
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
  // vsnprintf returns the length it wanted, not what it wrote. With room for 4, "12345" gives 5
  // and leaves "1234" behind, which terminate cuts off again at the old length.
  if (n < 0 || static_cast<std::size_t>(n) > room()) {
    terminate();
    return false;
  }
  len_ += static_cast<std::size_t>(n);
  return true;
}

namespace {

// Length of the valid UTF-8 sequence at s[0], or 0 when it is not one.
std::size_t utf8_len(const unsigned char *s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; k++) {
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void json_escape(std::string &out, std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char ch = p[i];
    if (ch >= 0x80) {
      std::size_t len = utf8_len(p + i, n - i);
      if (len) {
        out.append(s.data() + i, len);
        i += len;
        continue;
      }
    }
    // For a byte of 0x80 or more that starts no valid sequence, only that byte is consumed, and
    // the scan resumes at the next one.
    i++;
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (ch < 0x20 || ch >= 0x80) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += static_cast<char>(ch);
    }
  }
}

bool JsonOut::str(std::string_view s) {
  std::string esc;
  json_escape(esc, s);
  return raw(esc);
}

}  // namespace ej::core
