#include "core/error.h"

#include <gtest/gtest.h>

namespace quennick::core {
namespace {

TEST(Error, WrapReadsOuterFirst) {
  Error inner("timeout reading response (no data received)");
  Error mid = Wrap("failed to read response", inner);
  Error outer = Wrap("failed to connect to bootloader", mid);
  EXPECT_EQ(outer.Text(),
            "failed to connect to bootloader: failed to read response: timeout reading response (no data "
            "received)");
  EXPECT_EQ(outer.Own(), "failed to connect to bootloader");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Own(), "failed to read response");
  EXPECT_EQ(inner.Cause(), nullptr);
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Fail("odd");
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace quennick::core
