/*
 * Tests how one request is framed, checksummed and written, and how the frames that come back are
 * matched to it and turned into a payload or an error. A fake port records the writes and holds
 * input queued beforehand, and a virtual clock lets read timeouts pass without real waiting. Where
 * a test queues its own frames no scripted ROM is attached, so those frames are what command() has
 * to work with. Error texts are checked together with kinds and codes, because wrapping adds words
 * in front and must still keep the kind of the cause.
 */
#include "esp32/command.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quennick::esp32 {
namespace {

using namespace testing;
using serial::FakePort;

// The sum starts at 0xEF and XORs in the data bytes. One 0xFF gives 0xEF ^ 0xFF = 0x10, an even
// count of them cancels out to 0xEF, and 'a' ^ 'b' ^ 'c' = 0x60 turns 0xEF into 0x8F.
TEST(Checksum, Table) {
  EXPECT_EQ(checksum({}), 0xEF);
  EXPECT_EQ(checksum(Bytes{0xFF}), 0x10);
  EXPECT_EQ(checksum(Bytes(1024, 0xFF)), 0xEF);
  EXPECT_EQ(checksum(Bytes{'a', 'b', 'c'}), 0x8F);
}

TEST(Command, RequestFrames) {
  FakePort port;
  VirtualClock clock;
  ScriptedRom rom;
  rom.Attach(port);
  auto u = makeUploader(port, clock);

  ASSERT_TRUE(u.command(ESP_SPI_ATTACH, Bytes(8, 0), 0, DEFAULT_TIMEOUT));
  // Delimiter, direction 0x00, opcode 0x0D, the data length 8 as two little-endian bytes, then the
  // four-byte checksum word. With the data and the closing delimiter the frame has 18 bytes.
  Bytes attach{0xC0, 0x00, 0x0D, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  attach.insert(attach.end(), 8, 0x00);
  attach.push_back(0xC0);
  EXPECT_EQ(port.Writes().back(), attach);

  Bytes sync{0x07, 0x07, 0x12, 0x20};
  sync.insert(sync.end(), 32, 0x55);
  ASSERT_TRUE(u.command(ESP_SYNC, sync, 0, SYNC_TIMEOUT));
  // 8 header bytes, 36 data bytes and 2 delimiters make 46. None of the header or data bytes is
  // 0xC0 or 0xDB, so escaping adds nothing here.
  EXPECT_EQ(port.Writes().back().size(), 46u);

  // The checksum goes in the lowest byte of the checksum word; escaping happens after.
  ASSERT_TRUE(u.command(ESP_FLASH_DATA, Bytes{0xC0}, 0xC0, DEFAULT_TIMEOUT));
  // The length field stays 1 because it counts the data before escaping. The checksum byte and the
  // data byte both grow to 0xDB 0xDC, which takes the frame from 11 bytes to 13.
  EXPECT_EQ(port.Writes().back(),
            (Bytes{0xC0, 0x00, 0x03, 0x01, 0x00, 0xDB, 0xDC, 0x00, 0x00, 0x00, 0xDB, 0xDC, 0xC0}));
}

// The response as it comes from the line, and what command() makes of it.
TEST(Command, ResponseChecks) {
  struct Case {
    const char* name;
    std::uint8_t op;
    Bytes response;  // unframed
    // Set when the response must be accepted: the data field without its last two bytes. With four
    // status bytes the first pair therefore stays in the payload, which is why the first row
    // expects two zeros. An empty optional means that command() must fail.
    std::optional<Bytes> payload;
    const char* error;
    int romError = -1;  // the code a ROM refusal carries; any other failure is a bad response
  };
  // A response is 0x01, the opcode, a little-endian data length, a four-byte value, then the data
  // from index 8. Four data bytes are checked as two status pairs and the first non-zero pair
  // makes the error. Three bytes have room for the last pair alone, so the leading 0x01 is payload
  // there. The truncated row claims 0x0A data bytes: 8 + 10 = 18 expected, 12 present.
  const Case cases[] = {
      {"four zero status bytes", ESP_FLASH_BEGIN, {0x01, 0x02, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0, 0}, ""},
      {"two zero status bytes", ESP_FLASH_BEGIN, {0x01, 0x02, 0x02, 0, 0, 0, 0, 0, 0, 0}, Bytes{}, ""},
      {"payload before the status",
       0x13,
       {0x01, 0x13, 0x06, 0, 0, 0, 0, 0, 'a', 'b', 0, 0, 0, 0},
       Bytes{'a', 'b', 0, 0},
       ""},
      {"bytes after the data field are ignored",
       ESP_FLASH_END,
       {0x01, 0x04, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9},
       Bytes{0, 0},
       ""},
      {"two status bytes: failure",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x02, 0, 0, 0, 0, 0, 0x01, 0x05},
       std::nullopt,
       "command failed: status=0x01, error=0x05",
       0x05},
      {"ROM failure in the first pair of four",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x04, 0, 0, 0, 0, 0, 0x01, 0x07, 0, 0},
       std::nullopt,
       "command failed: status=0x01, error=0x07",
       0x07},
      {"ROM flash write error",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x04, 0, 0, 0, 0, 0, 0x01, 0x08, 0, 0},
       std::nullopt,
       "command failed: status=0x01, error=0x08",
       0x08},
      {"the first non-zero pair is named",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x04, 0, 0, 0, 0, 0, 0x01, 0x06, 0x01, 0x05},
       std::nullopt,
       "command failed: status=0x01, error=0x06",
       0x06},
      {"non-zero last pair alone",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x09},
       std::nullopt,
       "command failed: status=0x00, error=0x09",
       0x09},
      {"size 3 looks at the last pair only",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x03, 0, 0, 0, 0, 0, 0x01, 0, 0},
       Bytes{0x01},
       ""},
      {"size 0",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x00, 0, 0, 0, 0, 0},
       std::nullopt,
       "response data too short for status bytes: 0 bytes"},
      {"size 1",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       "response data too short for status bytes: 1 bytes"},
      {"truncated",
       ESP_FLASH_DATA,
       {0x01, 0x03, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       "response data truncated: expected 18 bytes, got 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    // The answer is queued before the request goes out, so this relies on command() reading input
    // that is already waiting and not dropping it first.
    port.Feed(slipEncode(c.response));
    auto r = u.command(c.op, Bytes{1, 2, 3, 4}, 0, DEFAULT_TIMEOUT);
    if (c.payload) {
      // An ASSERT leaves the whole test, so rows after a failing one are not run. It must stand
      // before the result is dereferenced.
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.payload);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      if (c.romError >= 0) {
        EXPECT_EQ(r.error().Kind(), core::ErrorKind::RomRefused);
        EXPECT_EQ(r.error().Code(), c.romError);
      } else {
        EXPECT_EQ(r.error().Kind(), core::ErrorKind::BadResponse);
      }
    }
  }
}

TEST(Command, SkipsFramesThatAnswerSomethingElse) {
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  Bytes input;
  // The first four frames fail a different check each: wrong opcode, shorter than the 8-byte
  // header although its opcode fits, direction 0x00 where a response has 0x01, and no bytes at
  // all. They arrive in one chunk with the real answer behind them.
  for (const Bytes& f : {okFrame(ESP_SYNC),                                   // a late answer to an earlier request
                         slipEncode(Bytes{0x01, 0x03, 0x00}),                 // a runt
                         slipEncode(Bytes{0x00, 0x03, 0x04, 0, 0, 0, 0, 0}),  // a request echoed
                         slipEncode(Bytes{}),                                 // an empty frame
                         responseFrame(ESP_FLASH_DATA, {0xAA, 0, 0, 0, 0})})
    input.insert(input.end(), f.begin(), f.end());
  port.Feed(input);
  auto r = u.command(ESP_FLASH_DATA, Bytes{}, 0, DEFAULT_TIMEOUT);
  ASSERT_TRUE(r) << r.error().Text();
  // Five data bytes lose their last status pair; 0xAA and the first pair remain.
  EXPECT_EQ(*r, (Bytes{0xAA, 0, 0}));
}

TEST(Command, NoResponse) {
  {
    SCOPED_TRACE("nothing comes");
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    auto r = u.command(ESP_SPI_ATTACH, Bytes(8, 0), 0, DEFAULT_TIMEOUT);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to read response: timeout reading response (no data received)");
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::NoData);
    // Own() holds the outer words alone, while Text() appends the cause after a colon.
    EXPECT_EQ(r.error().Own(), "failed to read response");
  }
  {
    SCOPED_TRACE("one discarded frame, then nothing");
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    port.Feed(okFrame(ESP_SYNC));
    auto r = u.command(ESP_SPI_ATTACH, Bytes(8, 0), 0, DEFAULT_TIMEOUT);
    ASSERT_FALSE(r);
    // One frame did arrive, so the message differs from the case of plain silence above.
    EXPECT_EQ(r.error().Text(), "no valid response received after retries");
  }
  {
    SCOPED_TRACE("a hundred discarded frames");
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    Bytes input;
    // One frame more than the hundred of the trace, so input is still waiting when command() gives
    // up.
    for (int i = 0; i < 101; ++i) {
      Bytes f = okFrame(ESP_SYNC);
      input.insert(input.end(), f.begin(), f.end());
    }
    port.Feed(input);
    auto r = u.command(ESP_SPI_ATTACH, Bytes(8, 0), 0, DEFAULT_TIMEOUT);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no valid response received after retries");
    // No read timeout has passed, so it was the limit on discarded frames that ended the call and
    // not an empty line.
    EXPECT_EQ(clock.Elapsed(), 0ns);
    EXPECT_EQ(port.Writes().size(), 1u);  // the request is never sent again
  }
}

TEST(Command, ReadOnlyModeSendsNothing) {
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  port.Feed(okFrame(ESP_SYNC));
  // Opcode 0 means read without sending. The frame has the opcode 0x08, and in this mode a
  // mismatch is reported at once, where a real request would skip the frame and read on.
  auto r = u.command(0, {}, 0, SYNC_TIMEOUT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "command mismatch: sent 0x00, got 0x08");
  EXPECT_TRUE(port.Writes().empty());
}

TEST(Command, WriteFailureIsWrapped) {
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  port.writeError = core::Error("input/output error");
  auto r = u.command(ESP_SPI_ATTACH, Bytes(8, 0), 0, DEFAULT_TIMEOUT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to write command: input/output error");
  // The wrapper takes over the kind of its cause, so a cause without a kind of its own leaves
  // Unknown.
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::Unknown);  // the fake's error, made of words alone
}

}  // namespace
}  // namespace quennick::esp32
