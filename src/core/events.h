// Changes of the background work's state, and waiting for them. Every
// state a host or the batch watches (a job's state, whether it runs, a
// pause or cancel asked for) is a StateCell, whose every change counts one
// event and wakes whoever waits, so nothing has to poll on a timer.
#pragma once

#include <atomic>
#include <cstdint>

namespace ej::core {

// Counts one event and wakes every waiter.
void note_event();

// The number of events so far (it wraps below INT32_MAX).
int event_count();

// Waits until the event count differs from seen or timeout_ms pass
// (negative: no limit), and returns the count then.
int wait_event(int seen, int timeout_ms);

// An int that notes an event whenever it is set.
class StateCell {
 public:
  constexpr StateCell(int v = 0) : v_(v) {}
  StateCell(const StateCell &) = delete;
  StateCell &operator=(const StateCell &) = delete;
  StateCell &operator=(int v) {
    v_.store(v);
    note_event();
    return *this;
  }
  operator int() const { return v_.load(); }
  int load() const { return v_.load(); }

 private:
  std::atomic<int> v_;
};

// Waits until pred() holds, checking it after every event (and at least
// every poll_ms, for conditions that no StateCell carries).
template <class Pred>
void wait_until(Pred pred, int poll_ms = 1000) {
  for (int seen = event_count(); !pred(); seen = wait_event(seen, poll_ms)) {
  }
}

}  // namespace ej::core
