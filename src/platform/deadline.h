// A moment a wait ends at, and how much of the wait is left.
//
// left() is rounded up to whole milliseconds and never below zero, so a loop that waits for
// what is left neither spins through the last fraction of a millisecond nor passes a
// negative time to the system; it is zero exactly when passed() is true.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vyn::platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point until) : until_(until) {}

  // `wait` from now; a wait too long for the clock never ends.
  static Deadline after(Clock::duration wait) {
    const auto now = Clock::now();
    if (wait >= Clock::time_point::max() - now) return never();
    return Deadline(now + std::max(wait, Clock::duration::zero()));
  }
  static Deadline never() { return Deadline(Clock::time_point::max()); }

  Clock::time_point until() const { return until_; }
  bool passed() const { return Clock::now() >= until_; }

  std::chrono::milliseconds left() const {
    const auto now = Clock::now();
    if (now >= until_) return std::chrono::milliseconds::zero();
    if (until_ == Clock::time_point::max()) return std::chrono::milliseconds::max();
    return std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
  }
  // left(), but no more than `cap`: the longest one wait of a loop that looks every `cap`.
  std::chrono::milliseconds left_at_most(std::chrono::milliseconds cap) const {
    return std::min(left(), std::max(cap, std::chrono::milliseconds::zero()));
  }
  // left() in the form poll() and WaitForMultipleObjects take: milliseconds, at most 2^31 - 1.
  std::int32_t left_ms() const {
    return static_cast<std::int32_t>(std::min<std::int64_t>(left().count(), INT32_MAX));
  }

 private:
  Clock::time_point until_;
};

}  // namespace vyn::platform
