// The process-wide event count behind StateCell: one counter under one lock
// with one condition variable, since changes are rare (a state, a pause, a
// folder's end) and every waiter wants to hear of any of them.
#include "core/events.h"

#include <ej.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "core/boundary.h"

namespace ej::core {

namespace {

// Never destroyed, so a background thread that ends after the host's exit
// has begun still finds them.
std::mutex &lock() {
  static auto *m = new std::mutex;
  return *m;
}
std::condition_variable &changed() {
  static auto *cv = new std::condition_variable;
  return *cv;
}
int s_events = 0;

}  // namespace

void note_event() {
  {
    std::lock_guard<std::mutex> hold(lock());
    s_events = s_events == INT32_MAX - 1 ? 0 : s_events + 1;
  }
  changed().notify_all();
}

int event_count() {
  std::lock_guard<std::mutex> hold(lock());
  return s_events;
}

int wait_event(int seen, int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock());
  auto differs = [&] { return s_events != seen; };
  if (timeout_ms < 0)
    changed().wait(hold, differs);
  else
    changed().wait_for(hold, std::chrono::milliseconds(timeout_ms), differs);
  return s_events;
}

}  // namespace ej::core

extern "C" EJ_EXPORT int ej_wait_change(int seen, int timeout_ms) {
  return ej::core::guarded(-1, [&] { return seen < 0 ? ej::core::event_count() : ej::core::wait_event(seen, timeout_ms); });
}
