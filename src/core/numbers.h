// Decimal numbers read from a server's answer or from a file: digits only,
// checked against their bound before they can overflow, so a number out of
// range reads as not given instead of being wrapped or cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ej::core {

inline constexpr int64_t kMaxUid = 0xffffffffLL;
inline constexpr uint64_t kMaxU32 = 0xffffffffULL;

// The value of s when it is one or more ASCII digits (leading zeros allowed;
// no sign, no space) and at most max; nothing otherwise.
inline std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(ch - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A UID: 1 to 2^32 - 1.
inline std::optional<uint32_t> parse_uid(std::string_view s) {
  std::optional<uint64_t> v = parse_decimal(s, static_cast<uint64_t>(kMaxUid));
  if (!v || *v == 0) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A 32-bit unsigned value such as UIDVALIDITY: 0 to 2^32 - 1.
inline std::optional<uint32_t> parse_u32(std::string_view s) {
  std::optional<uint64_t> v = parse_decimal(s, kMaxU32);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A count or a size in bytes: 0 to INT64_MAX.
inline std::optional<int64_t> parse_count(std::string_view s) {
  std::optional<uint64_t> v = parse_decimal(s, static_cast<uint64_t>(INT64_MAX));
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// The next space-separated word of *rest, which then starts after it; empty
// once only spaces remain.
inline std::string_view next_word(std::string_view *rest) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  std::size_t sp = rest->find(' ');
  std::string_view word = rest->substr(0, sp);
  rest->remove_prefix(sp == std::string_view::npos ? rest->size() : sp);
  return word;
}

// a + b for non-negative a and b, held at INT64_MAX instead of overflowing.
inline int64_t add_saturated(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

}  // namespace ej::core
