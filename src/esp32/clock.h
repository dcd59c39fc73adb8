#pragma once
// Time as the bootloader client uses it: reading the clock and waiting. The real one is the steady
// clock and the thread's sleep; tests hand in a virtual one so that seconds of timeouts pass at once.
#include <chrono>

namespace quennick::esp32 {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual void Sleep(std::chrono::nanoseconds d) const = 0;
};

// The steady clock and std::this_thread::sleep_for.
const Clock& RealClock();

}  // namespace quennick::esp32
