// Date and time helpers. All calendar arithmetic is UTC (timegm, gmtime_r).
#include "core/dates.h"

#include <strings.h>
#include <time.h>

#include <climits>
#include <cstdio>

namespace ej::core {

namespace {

// Parsing ends in utc_seconds, which rebases the year, checks that year and month fit an int and
// lets timegm do the arithmetic. ej_parse_imap_date and ej_parse_yyyymmdd pass on whatever numbers
// sscanf found, so an impossible day rolls over. imap_date_time_instant checks its text byte by
// byte and field by field first, then applies the zone.
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// year and mon are wide so that the offsets taken from what was read
// (1900, one month) cannot overflow; a year or month beyond int is no date.
int64_t utc_seconds(int64_t year, int64_t mon, int day, int hour, int min, int sec) {
  int64_t tm_year = year - 1900;
  if (tm_year < INT_MIN || tm_year > INT_MAX || mon < INT_MIN || mon > INT_MAX) return -1;
  struct tm tm{};
  tm.tm_year = static_cast<int>(tm_year);
  tm.tm_mon = static_cast<int>(mon);
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t t = timegm(&tm);
  // timegm's own failure value and real instants before 1970 are both negative, so they fold into
  // the one failure value.
  return t < 0 ? -1 : static_cast<int64_t>(t);
}

}  // namespace

int64_t ej_parse_imap_date(const char *s) {
  int day, year, hour, min, sec;
  char mon[4] = {0};
  if (!s || std::sscanf(s, "%d-%3s-%d %d:%d:%d", &day, mon, &year, &hour, &min, &sec) != 6) return -1;
  for (int m = 0; m < 12; m++) {
    if (strcasecmp(mon, kMonths[m]) == 0) return utc_seconds(year, m, day, hour, min, sec);
  }
  return -1;
}

int64_t imap_date_time_instant(std::string_view s) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly space-padded: 26 bytes.
  constexpr std::size_t kLen = 26;
  if (s.size() != kLen) return -1;
  auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  auto num = [&](std::size_t i, std::size_t n) {
    int v = 0;
    for (std::size_t k = i; k < i + n; k++) v = v * 10 + (s[k] - '0');
    return v;
  };
  if (!(digit(0) || s[0] == ' ') || !digit(1) || s[2] != '-' || s[6] != '-' || s[11] != ' ' || s[14] != ':' ||
      s[17] != ':' || s[20] != ' ' || (s[21] != '+' && s[21] != '-'))
    return -1;
  // num subtracts '0' from each byte without looking at it, so these positions must be proved
  // digits before it runs.
  for (std::size_t i : {7, 8, 9, 10, 12, 13, 15, 16, 18, 19, 22, 23, 24, 25})
    if (!digit(i)) return -1;
  int month = -1;
  for (int m = 0; m < 12; m++)
    if (strncasecmp(s.data() + 3, kMonths[m], 3) == 0) month = m;
  int day = (s[0] == ' ' ? 0 : (s[0] - '0') * 10) + (s[1] - '0');
  int year = num(7, 4), hour = num(12, 2), min = num(15, 2), sec = num(18, 2);
  int zone_h = num(22, 2), zone_m = num(24, 2);
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month test comes first because kDays[-1] would be read otherwise. Second 60 admits a leap
  // second, which timegm carries into the next minute.
  if (month < 0 || day < 1 || day > kDays[month] || (month == 1 && day == 29 && !leap) || hour > 23 || min > 59 ||
      sec > 60 || zone_m > 59)
    return -1;
  int64_t wall = utc_seconds(year, month, day, hour, min, sec);
  if (wall < 0) return -1;
  // For "05-Mar-2024 10:00:00 +0200" zone is 7200, and subtracting it from the wall clock gives
  // 08:00 UTC.
  int64_t zone = (int64_t{zone_h} * 60 + zone_m) * 60;
  return s[21] == '+' ? wall - zone : wall + zone;
}

int64_t ej_parse_yyyymmdd(const char *s) {
  int year, mon, day;
  if (!s || std::sscanf(s, "%d-%d-%d", &year, &mon, &day) != 3) return -1;
  // Months count from 0 in struct tm. A month of 13 becomes 12, which timegm turns into January of
  // the next year.
  return utc_seconds(year, int64_t{mon} - 1, day, 0, 0, 0);
}

void ej_fmt_date(int64_t ts, char *buf, std::size_t sz) {
  if (sz == 0) return;
  time_t t = static_cast<time_t>(ts);
  struct tm tm;
  // strftime returns 0 when the ten characters and the NUL do not fit, and leaves the buffer
  // unspecified, hence the explicit empty text.
  if (!gmtime_r(&t, &tm) || strftime(buf, sz, "%Y-%m-%d", &tm) == 0) buf[0] = '\0';
}

void fmt_date_or_empty(int64_t ts, char (&buf)[24]) {
  buf[0] = '\0';
  if (ts > 0) ej_fmt_date(ts, buf, sizeof buf);
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace ej::core
