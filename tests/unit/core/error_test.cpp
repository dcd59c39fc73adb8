/*
 * Checks how errors are layered and what each layer passes on. Wrap puts new words over a cause,
 * Text() joins the layers from the outside in, and Cause() leads inwards until it is null. A layer
 * without a kind of its own shows its cause's kind and code, while a step belongs only to the
 * layer that set it. Fail and Result carry such errors back from functions.
 */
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
  // Asserted, because the next line dereferences it.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Own(), "failed to read response");
  EXPECT_EQ(inner.Cause(), nullptr);
}

TEST(Error, KindComesFromWhereTheErrorWasMade) {
  const Error refused(ErrorKind::RomRefused, 0x08, "command failed: status=0x01, error=0x08");
  const Error block = Wrap(ErrorStep::WriteBlock, "failed to write block 5", refused);
  EXPECT_EQ(block.Text(), "failed to write block 5: command failed: status=0x01, error=0x08");
  // A step that sets no kind has its cause's, code and all; the step is its own.
  EXPECT_EQ(block.Kind(), ErrorKind::RomRefused);
  EXPECT_EQ(block.Code(), 0x08);
  EXPECT_EQ(block.Step(), ErrorStep::WriteBlock);
  EXPECT_EQ(refused.Step(), ErrorStep::None);
  const Error outer = Wrap("upload failed", block);
  EXPECT_EQ(outer.Kind(), ErrorKind::RomRefused);
  EXPECT_EQ(outer.Step(), ErrorStep::None);
  // Within looks through the layer and its causes, never outwards: the outer error contains the
  // write step, but the refusal at the bottom knows nothing of the layers around it.
  EXPECT_TRUE(outer.Within(ErrorStep::WriteBlock));
  EXPECT_FALSE(outer.Within(ErrorStep::VerifyFlash));
  EXPECT_FALSE(refused.Within(ErrorStep::WriteBlock));

  // A kind of its own over the cause it quotes.
  const Error verdict = Wrap(ErrorKind::StartCrashed, "the receiver did not start the firmware",
                             Error("Backtrace: 0x400d1234:0x3ffb1f30"));
  EXPECT_EQ(verdict.Kind(), ErrorKind::StartCrashed);
  EXPECT_EQ(verdict.Code(), std::nullopt);
  EXPECT_EQ(verdict.Cause()->Kind(), ErrorKind::Unknown);
  EXPECT_EQ(verdict.Text(), "the receiver did not start the firmware: Backtrace: 0x400d1234:0x3ffb1f30");

  // Words alone are of no kind.
  EXPECT_EQ(Error("Permission denied").Kind(), ErrorKind::Unknown);
  EXPECT_EQ(Error().Kind(), ErrorKind::Unknown);
  EXPECT_EQ(Fail(ErrorKind::NoData, "timeout reading response (no data received)").error().Kind(), ErrorKind::NoData);
}

TEST(Error, ResultCarriesErrorOrValue) {
  // The stated return type lets one lambda return both a Fail and a plain int.
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Fail("odd");
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace quennick::core
