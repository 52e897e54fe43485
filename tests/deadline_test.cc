#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vyn::platform {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// What is left is never below zero, rounded up so that a loop waiting for it cannot spin
// through the last fraction of a millisecond, and zero exactly when the deadline passed.
TEST(Deadline, WhatIsLeftIsRoundedUpAndNeverNegative) {
  const Deadline passed(Clock::now() - 1s);
  EXPECT_TRUE(passed.passed());
  EXPECT_EQ(passed.left(), 0ms);
  EXPECT_EQ(passed.left_ms(), 0);
  EXPECT_EQ(passed.left_at_most(500ms), 0ms);

  const Deadline soon(Clock::now() + 300us);
  EXPECT_FALSE(soon.passed());
  EXPECT_EQ(soon.left(), 1ms);
  while (!soon.passed()) std::this_thread::sleep_for(100us);
  EXPECT_EQ(soon.left(), 0ms);

  const Deadline later = Deadline::after(10s);
  EXPECT_GT(later.left(), 9s);
  EXPECT_LE(later.left(), 10s);
  EXPECT_EQ(later.left_at_most(500ms), 500ms);
  EXPECT_EQ(later.left_at_most(-5ms), 0ms);
  EXPECT_EQ(Deadline::after(-5s).left(), 0ms);
}

// A wait longer than the clock can hold never ends, and its time left fits what poll() and
// WaitForMultipleObjects take.
TEST(Deadline, AWaitTooLongForTheClockNeverEnds) {
  for (const Deadline endless : {Deadline::never(), Deadline::after(Clock::duration::max()),
                                 Deadline::after(std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::hours(24 * 365 * 200)))}) {
    EXPECT_FALSE(endless.passed());
    EXPECT_GT(endless.left(), std::chrono::hours(24));
    EXPECT_EQ(endless.left_ms(), INT32_MAX);
    EXPECT_EQ(endless.left_at_most(500ms), 500ms);
  }
}

}  // namespace
}  // namespace vyn::platform
