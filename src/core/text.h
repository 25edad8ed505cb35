// Bounded text helpers used wherever text goes into a fixed-size field:
// a copy never fails, it cuts to the field's capacity less one byte.
#pragma once

#include <cstddef>
#include <cstring>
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

}  // namespace ej::core
