// Monotonic milliseconds, for deadlines and rates; unrelated to calendar time.
#pragma once

#include <cstdint>

namespace ej::core {

int64_t now_ms();

}  // namespace ej::core
