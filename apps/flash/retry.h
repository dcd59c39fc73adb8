#pragma once
// When the station's sender tries the shared database again: 4 s after a push that failed, the wait
// doubling with each failure in a row up to a minute apart; a push that goes through ends the series,
// so the next failure waits 4 s again.
#include <chrono>
#include <optional>

namespace quennick::flash {

inline constexpr std::chrono::seconds RetryFirst{4};
inline constexpr std::chrono::seconds RetryLongest{60};

class RetrySchedule {
 public:
  // After a push: how long until the next try, or nothing when it went through.
  std::optional<std::chrono::seconds> After(bool failed);

 private:
  std::chrono::seconds wait_{0};  // the last wait of the failures in a row; 0 after a success
};

}  // namespace quennick::flash
