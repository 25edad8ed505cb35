// Waiting for the background work's changes: a change wakes the waiter at
// once, one made before the wait began is not missed, and a wait with
// nothing happening ends at its timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <ej.h>

#include "core/events.h"

using Clock = std::chrono::steady_clock;

TEST(Events, AChangeWakesTheWaiterAndNoneIsMissed) {
  ej::core::StateCell cell{0};
  int seen = ej_wait_change(-1, 0);
  EXPECT_GE(seen, 0);

  // Nothing happens: the wait ends at its timeout with the same count.
  auto t0 = Clock::now();
  EXPECT_EQ(ej_wait_change(seen, 50), seen);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));

  // A change made after the count was taken, before the wait: at once.
  cell = 1;
  t0 = Clock::now();
  int after = ej_wait_change(seen, 10000);
  EXPECT_NE(after, seen);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));

  // A change on another thread wakes a wait without a limit.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cell = 2;
  });
  t0 = Clock::now();
  EXPECT_NE(ej_wait_change(after, -1), after);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  other.join();
  EXPECT_EQ(cell, 2);

  // wait_until checks its condition after every change.
  std::thread setter([&] {
    for (int v = 3; v <= 6; v++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cell = v;
    }
  });
  ej::core::wait_until([&] { return cell == 6; }, 10000);
  setter.join();
  EXPECT_EQ(cell, 6);
}
