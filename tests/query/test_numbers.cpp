// The bounded number reader behind every number taken from a server's
// answer: one row per text, read as a UID, a 32-bit value and a count.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/numbers.h"

using namespace ej::core;

namespace {

constexpr std::optional<int64_t> kNone;

}  // namespace

TEST(Numbers, ReadOnlyDigitsWithinTheirBound) {
  struct Row {
    const char *text;
    std::optional<int64_t> uid, u32, count;
  } rows[] = {
      {"1", 1, 1, 1},
      {"0", kNone, 0, 0},
      {"007", 7, 7, 7},
      {"00000000000000000000000000042", 42, 42, 42},  // leading zeros, 29 digits
      {"4294967295", 4294967295, 4294967295, 4294967295},
      {"4294967296", kNone, kNone, 4294967296},
      {"18446744073709551617", kNone, kNone, kNone},  // 2^64 + 1 reads as 1 once wrapped
      {"9223372036854775807", kNone, kNone, INT64_MAX},
      {"9223372036854775808", kNone, kNone, kNone},
      {"99999999999999999999999999999", kNone, kNone, kNone},
      {"-1", kNone, kNone, kNone},
      {"-18446744073709551615", kNone, kNone, kNone},  // 1 once negated modulo 2^64
      {"+5", kNone, kNone, kNone},
      {" 5", kNone, kNone, kNone},
      {"5 ", kNone, kNone, kNone},
      {"12x", kNone, kNone, kNone},
      {"0x10", kNone, kNone, kNone},
      {"", kNone, kNone, kNone},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<uint32_t> uid = parse_uid(r.text), u32 = parse_u32(r.text);
    std::optional<int64_t> count = parse_count(r.text);
    EXPECT_EQ(uid ? std::optional<int64_t>(*uid) : kNone, r.uid);
    EXPECT_EQ(u32 ? std::optional<int64_t>(*u32) : kNone, r.u32);
    EXPECT_EQ(count, r.count);
  }
  // The bound itself and one past it, for a bound other than the three.
  EXPECT_EQ(parse_decimal("999", 999), 999u);
  EXPECT_EQ(parse_decimal("1000", 999), std::nullopt);
  EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_decimal("18446744073709551616", UINT64_MAX), std::nullopt);
}

TEST(Numbers, WordsAndSaturatedSums) {
  std::string_view rest = "  12  x 3 ";
  std::vector<std::string_view> words;
  for (std::string_view w = next_word(&rest); !w.empty(); w = next_word(&rest)) words.push_back(w);
  EXPECT_EQ(words, (std::vector<std::string_view>{"12", "x", "3"}));
  EXPECT_TRUE(rest.empty());

  EXPECT_EQ(add_saturated(2, 3), 5);
  EXPECT_EQ(add_saturated(INT64_MAX - 1, 1), INT64_MAX);
  EXPECT_EQ(add_saturated(INT64_MAX, INT64_MAX), INT64_MAX);
  EXPECT_EQ(add_saturated(0, INT64_MAX), INT64_MAX);
}
