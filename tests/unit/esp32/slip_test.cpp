#include "esp32/slip.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace quennick::esp32 {
namespace {

using namespace testing;
using serial::FakePort;

TEST(SlipEncode, Table) {
  struct Case {
    Bytes in, out;
  };
  const Case cases[] = {
      {{}, {0xC0, 0xC0}},
      {{0xC0, 0xDB, 0x01}, {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}},
      {{0xDC, 0xDD, 0x00, 0xFF}, {0xC0, 0xDC, 0xDD, 0x00, 0xFF, 0xC0}},  // only C0 and DB are escaped
  };
  for (const auto& c : cases) EXPECT_EQ(slipEncode(c.in), c.out);
}

TEST(SlipEncode, EveryByteValueRoundTripsThroughTheDecoder) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  port.Feed(slipEncode(all));
  auto r = u.slipDecode(500ms);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, all);
}

// Chunks as the port delivers them, and what one decode call yields.
TEST(SlipDecode, Table) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::optional<Bytes> frame;
    const char* error;
  };
  const Case cases[] = {
      {"noise before the frame is ignored",
       {{0x41, 0x42, 0xC0, 0x01, 0xDB, 0xDC, 0x02, 0xC0}},
       Bytes{0x01, 0xC0, 0x02},
       ""},
      {"two delimiters make an empty frame", {{0xC0, 0xC0}}, Bytes{}, ""},
      {"escaped DB", {{0xC0, 0xDB, 0xDD, 0xC0}}, Bytes{0xDB}, ""},
      {"bad escape", {{0xC0, 0x01, 0xDB, 0x05}}, std::nullopt, "invalid SLIP escape sequence: 0x05"},
      {"delimiter during an escape ends the frame", {{0xC0, 0x01, 0xDB, 0xC0}}, Bytes{0x01}, ""},
      {"frame split over reads", {{0xC0, 0x01}, {0xDB}, {0xDC, 0x02}, {0xC0}}, Bytes{0x01, 0xC0, 0x02}, ""},
      {"end-of-file in between is no error", {{0xC0, 0x01}, {}, {0x02, 0xC0}}, Bytes{0x01, 0x02}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    for (const auto& ch : c.chunks) port.Feed(ch);
    auto r = u.slipDecode(500ms);
    if (c.frame) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.frame);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Bytes after a frame's end in the same read are kept: the next call takes them without reading.
TEST(SlipDecode, KeepsBytesAfterTheFrameForTheNextCall) {
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  port.Feed({0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0});
  auto first = u.slipDecode(500ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes{0x01});
  const auto readsAfterFirst = port.ReadCalls();
  auto second = u.slipDecode(500ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Bytes{0x02});
  EXPECT_EQ(port.ReadCalls(), readsAfterFirst);
  EXPECT_EQ(clock.Elapsed(), 0ns);

  // A partial frame kept from before is completed by the next read.
  port.Feed({0xC0, 0x03, 0xC0, 0xC0, 0x04});
  ASSERT_EQ(*u.slipDecode(500ms), Bytes{0x03});
  port.Feed({0x05, 0xC0});
  ASSERT_EQ(*u.slipDecode(500ms), (Bytes{0x04, 0x05}));

  // A flush drops what was kept.
  port.Feed({0xC0, 0x06, 0xC0, 0xC0, 0x07, 0xC0});
  ASSERT_EQ(*u.slipDecode(500ms), Bytes{0x06});
  u.flushInput();
  auto none = u.slipDecode(500ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "timeout reading response (no data received)");
}

TEST(SlipDecode, TimeoutsOnTheVirtualClock) {
  {
    SCOPED_TRACE("nothing at all: one read timeout, the 1 ms pause, then the deadline test");
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    auto r = u.slipDecode(500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "timeout reading response (no data received)");
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::NoData);
    EXPECT_EQ(clock.Elapsed(), 501ms);
  }
  {
    SCOPED_TRACE("a started frame that never ends");
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    port.Feed({0xC0, 0x01, 0x02});
    auto r = u.slipDecode(3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "timeout reading response (read 3 raw bytes, got 2 decoded bytes)");
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::BadResponse);
    EXPECT_EQ(clock.Elapsed(), 6 * 501ms);  // whole read timeouts until past the deadline
  }
}

TEST(SlipDecode, ReadErrorsComeBackUnwrapped) {
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  port.Feed({0xC0, 0x01});
  port.Hangup();
  auto r = u.slipDecode(500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Port has been closed");
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::PortClosed);
  EXPECT_EQ(r.error().Cause(), nullptr);
}

// Real time: the port's read timeout and the deadline, within a tolerance.
TEST(SlipDecode, RealTimeoutEndsAboutOneReadTimeoutLater) {
  FakePort port;
  (void)port.SetReadTimeout(500ms);
  Uploader u;
  u.port = &port;
  const auto start = std::chrono::steady_clock::now();
  auto r = u.slipDecode(500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timeout reading response (no data received)");
  EXPECT_GE(took, 500ms);
  // One read more would end at 1 s: anything short of that is the deadline kept on a busy machine.
  EXPECT_LT(took, 950ms);
}

TEST(SlipDecode, RealTimeBytesThatNeverEndAFrameStopNearTheDeadline) {
  FakePort port;
  (void)port.SetReadTimeout(500ms);
  Uploader u;
  u.port = &port;
  std::atomic<bool> done = false;
  port.Feed({0xC0});
  std::thread feeder([&] {
    while (!done) {
      port.Feed({0x11});
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = u.slipDecode(1s);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  feeder.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("timeout reading response (read ")) << r.error().Text();
  EXPECT_GE(took, 1s);
  // A deadline checked only after a whole read timeout would end at 1.5 s, one never checked never.
  EXPECT_LT(took, 1s + 400ms);
}

}  // namespace
}  // namespace quennick::esp32
