// The station's sender: when it tries the shared database again after pushes that failed.
#include "retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;

// Each case: the pushes' outcomes in order ('F' failed, 'S' went through) and the wait after each
// (0: none, the next push comes with the next unit).
TEST(RetrySchedule, DoublesFromFourSecondsToAMinuteAndStartsAgainAfterASuccess) {
  struct Case {
    std::string pushes;
    std::vector<long> waits;
  };
  const Case cases[] = {
      {"S", {0}},
      {"F", {4}},
      {"FFFFFFF", {4, 8, 16, 32, 60, 60, 60}},
      {"FFFSF", {4, 8, 16, 0, 4}},
      {"FFFFFFSFF", {4, 8, 16, 32, 60, 60, 0, 4, 8}},
      {"SSFS", {0, 0, 4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    RetrySchedule schedule;
    std::vector<long> waits;
    for (char p : c.pushes) waits.push_back(schedule.After(p == 'F').value_or(0s).count());
    EXPECT_EQ(waits, c.waits);
  }
}

}  // namespace
}  // namespace quennick::flash
