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

// The length of src cut to at most max bytes without splitting a UTF-8
// sequence.
inline std::size_t utf8_cut_length(std::string_view src, std::size_t max) {
  if (src.size() <= max) return src.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) n--;
  return n;
}

// copy_cut that never splits a UTF-8 sequence.
template <std::size_t N>
inline std::size_t copy_cut_utf8(char (&dst)[N], std::string_view src) {
  return copy_cut(dst, N, src.substr(0, utf8_cut_length(src, N - 1)));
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
