// The monotonic millisecond clock.
#include "core/clock.h"

#include <time.h>

namespace ej::core {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace ej::core
