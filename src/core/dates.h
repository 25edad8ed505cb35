// Date and time helpers: IMAP internal dates and YYYY-MM-DD texts to Unix
// seconds (UTC, -1 for no valid date), Unix seconds to YYYY-MM-DD, and a
// monotonic millisecond clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ej::core {

// "05-Mar-2024 10:00:00 +0200" -> seconds. The zone offset is not read: the
// wall-clock time is taken as UTC, which matches how IMAP's own SEARCH
// compares dates. Out-of-range fields carry over; before 1970 gives -1.
int64_t ej_parse_imap_date(const char *s);

// The instant of an IMAP date-time ("05-Mar-2024 10:00:00 +0200", the day
// possibly " 5"), its zone applied, in Unix seconds; -1 for a text that is
// not exactly one valid date-time. A date before 1970 is -1 too.
int64_t imap_date_time_instant(std::string_view s);

// "2024-03-05" (anything after the day is ignored) -> seconds of 00:00 UTC.
int64_t ej_parse_yyyymmdd(const char *s);

// Writes ts as YYYY-MM-DD (UTC) into buf[sz].
void ej_fmt_date(int64_t ts, char *buf, std::size_t sz);

// ej_fmt_date for ts > 0; the empty text otherwise (no date known).
void fmt_date_or_empty(int64_t ts, char (&buf)[24]);

// Milliseconds of a monotonic clock; only differences mean something.
int64_t now_ms();

}  // namespace ej::core
