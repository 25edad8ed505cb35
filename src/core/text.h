// Bounded text helpers used wherever text goes into a fixed-size field:
// a copy never fails, it cuts to the field's capacity less one byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <strings.h>
#include <string_view>

namespace ej::core {

// Copies src into dst[cap], cut to cap - 1 bytes, always NUL-terminated
// (when cap > 0). Returns the number of bytes kept.
inline std::size_t copy_cut(char *dst, std::size_t cap, std::string_view src) {
  if (cap == 0) return 0;
  std::size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n;
}

template <std::size_t N>
inline std::size_t copy_cut(char (&dst)[N], std::string_view src) {
  return copy_cut(dst, N, src);
}

// The length of s cut to at most max bytes without splitting a UTF-8
// sequence: a cut that would fall inside one moves back to its first byte.
// Bytes that are not UTF-8 may be cut anywhere.
inline std::size_t utf8_cut_len(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if (!cont(max)) return max;
  // A sequence is at most four bytes: its first byte lies within three
  // bytes before the cut.
  for (std::size_t j = max; j > 0 && max - j < 3;) {
    --j;
    if (!cont(j)) return static_cast<unsigned char>(s[j]) >= 0xC0 ? j : max;
  }
  return max;
}

// copy_cut for text: cut on a UTF-8 sequence boundary.
inline std::size_t copy_cut_utf8(char *dst, std::size_t cap, std::string_view src) {
  if (cap == 0) return 0;
  return copy_cut(dst, cap, src.substr(0, utf8_cut_len(src, cap - 1)));
}

template <std::size_t N>
inline std::size_t copy_cut_utf8(char (&dst)[N], std::string_view src) {
  return copy_cut_utf8(dst, N, src);
}

// Whether needle occurs in the NUL-terminated s, ASCII case-insensitive.
inline bool contains_ci(const char *s, const char *needle) {
  std::size_t n = std::strlen(needle);
  for (; *s; s++) {
    if (strncasecmp(s, needle, n) == 0) return true;
  }
  return n == 0;
}

// "a/b" into out[cap]. A path is never shortened: when it would not fit
// whole, out is emptied and the result is false.
inline bool path_join(char *out, std::size_t cap, std::string_view a, std::string_view b) {
  if (cap == 0) return false;
  if (a.size() + 1 + b.size() >= cap) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, a.data(), a.size());
  out[a.size()] = '/';
  std::memcpy(out + a.size() + 1, b.data(), b.size());
  out[a.size() + 1 + b.size()] = '\0';
  return true;
}

}  // namespace ej::core
