// Seconds as a person types them: the whole text a number from 0 to the limit, to the millisecond.
#include "core/seconds.h"

#include <gtest/gtest.h>

namespace quennick::core {
namespace {

using std::chrono::milliseconds;

TEST(ParseSeconds, TakesTheWholeTextWithinTheLimitAndNothingElse) {
  const struct {
    const char* text;
    std::optional<milliseconds> got;
  } cases[] = {
      {"0", milliseconds(0)},        {"1.5", milliseconds(1500)}, {"60", milliseconds(60000)},
      {"0.0004", milliseconds(0)},   {"0.0005", milliseconds(1)}, {"60.001", std::nullopt},
      {"", std::nullopt},            {"-1", std::nullopt},        {"1s", std::nullopt},
      {"1.5 ", std::nullopt},        {"nan", std::nullopt},       {"inf", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSeconds(c.text, 60), c.got) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quennick::core
