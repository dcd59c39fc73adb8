/*
 * Supplies the real clock as one shared object, created on first use, whose sleep returns at once
 * for zero or negative durations.
 */
#include "esp32/clock.h"

#include <thread>

namespace quennick::esp32 {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) const override {
    if (d > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(d);
  }
};

}  // namespace

const Clock& RealClock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace quennick::esp32
