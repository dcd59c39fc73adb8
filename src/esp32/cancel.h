#pragma once
// Stopping uploads from outside: a port and a clock that give up at once when told to. The upload
// driver has no way to be cancelled of its own; wrapped in these, a running upload fails at its next
// read, write or wait with "interrupted" and closes its port on the way out as after any failure.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "esp32/clock.h"
#include "serial/port.h"

namespace quennick::esp32 {

inline constexpr const char* InterruptedText = "interrupted";
// The error of a cancelled upload: InterruptedText, kind Interrupted.
inline core::Error InterruptedError() { return core::Error(core::ErrorKind::Interrupted, InterruptedText); }

class Cancel final : public Clock {
 public:
  void Trigger();
  bool Triggered() const { return triggered_.load(); }

  // The steady clock; a sleep ends early once triggered.
  TimePoint Now() const override;
  void Sleep(std::chrono::nanoseconds d) const override;

  // An opener whose ports watch this cancel.
  serial::PortOpener Opener(serial::PortOpener inner);

 private:
  std::atomic<bool> triggered_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace quennick::esp32
