// The last-error text shared by every subsystem, and the debug printer.
// set_err replaces the whole text; dbg writes to standard error only while
// the environment variable EJ_DEBUG exists.
#pragma once

#include <cstddef>

namespace ej::core {

inline constexpr std::size_t kErrCap = 512;

extern char s_last_error[kErrCap];

void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ej::core
