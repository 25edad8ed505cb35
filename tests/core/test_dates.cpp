// Date helpers, one row per case.
#include <gtest/gtest.h>

#include <string>

#include "core/dates.h"

using namespace ej::core;

TEST(Dates, ParseImapDate) {
  struct Row {
    const char *in;
    int64_t want;
  } rows[] = {
      {"01-Jan-1970 00:00:00 +0000", 0},
      {"31-Dec-1969 23:59:59 +0000", -1},
      {"05-mar-2024 10:00:00 +0200", 1709632800},  // month case-insensitive, zone ignored
      {" 5-Mar-2024 10:00:00 -0700", 1709632800},  // space-padded day
      {"05-Sept-2024 10:00:00 +0000", -1},
      {"32-Jan-2024 00:00:00 +0000", 1706745600},  // carries over to 1 February
      {"05-Foo-2024 10:00:00 +0000", -1},
      {"01-Jan--2147483648 00:00:00 +0000", -1},  // a year whose offset from 1900 leaves int
      {"05-Mar-2024", -1},
      {"", -1},
      {"garbage", -1},
  };
  for (const auto &r : rows) EXPECT_EQ(ej_parse_imap_date(r.in), r.want) << r.in;
}

TEST(Dates, ParseYyyymmdd) {
  struct Row {
    const char *in;
    int64_t want;
  } rows[] = {
      {"2024-03-05", 1709596800},
      {"2024-02-30", 1709251200},  // carries over to 1 March
      {"2024-03-05T10:00", 1709596800},
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2024/03/05", -1},
      {"-2147483648-01-01", -1},   // a year whose offset from 1900 leaves int
      {"2024--2147483648-01", -1},  // a month one below INT_MIN once made 0-based
      {"", -1},
  };
  for (const auto &r : rows) EXPECT_EQ(ej_parse_yyyymmdd(r.in), r.want) << r.in;
}

TEST(Dates, FormatAndClock) {
  char buf[24];
  ej_fmt_date(1709596800, buf, sizeof buf);
  EXPECT_STREQ(buf, "2024-03-05");
  ej_fmt_date(0, buf, sizeof buf);
  EXPECT_STREQ(buf, "1970-01-01");
  char tiny[4];
  ej_fmt_date(1709596800, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "");
  int64_t a = now_ms(), b = now_ms();
  EXPECT_GE(b, a);
}
