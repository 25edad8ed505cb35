// The last-error text shared by every subsystem, and the debug printer.
// set_err replaces the whole text; dbg writes to standard error only while
// the environment variable EJ_DEBUG exists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ej::core {

inline constexpr std::size_t kErrCap = 512;

extern char s_last_error[kErrCap];

void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// How much of a server's own words an error text quotes.
inline constexpr std::size_t kServerTextCap = 160;

// The words of a status line after its tag and status word ("EJ0003 NO
// [NONEXISTENT] Mailbox does not exist" gives "[NONEXISTENT] Mailbox does
// not exist"), safe to show: bytes outside printable ASCII become '?', and
// a text longer than kServerTextCap is cut and ends in "...".
std::string server_text(std::string_view line);

}  // namespace ej::core
