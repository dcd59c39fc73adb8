/*
 * Tests the flash commands that erase a region, write blocks, finish and ask for an MD5 digest.
 * The helpers for block counts, timeouts and payloads are compared with worked values, including
 * those on both sides of a limit. The commands themselves run against a scripted ROM that records
 * the requests unframed, so the header sits in bytes 0 to 7 and the data starts at index 8. The
 * digest parser is tested alone, on data shaped as command() hands it on.
 */
#include "esp32/flash.h"

#include <gtest/gtest.h>

#include "esp32/command.h"
#include "firmware/firmware.h"
#include "test_support.h"

namespace quennick::esp32 {
namespace {

using namespace testing;
using serial::FakePort;

TEST(FlashBegin, SizesBlocksAndTimeouts) {
  struct Case {
    std::uint32_t size, blocks;
    std::chrono::nanoseconds timeout;
  };
  // Blocks are 1024 bytes, rounded up: 1025 bytes need 2. The timeout is 10 s plus 30 µs per byte,
  // but at least 30 s. 666,666 bytes come to 29.99998 s and are raised to 30 s, while 666,667
  // bytes give 30 s + 10 µs, and 1,000,000 bytes give 10 + 30 = 40 s.
  const Case cases[] = {
      {0, 0, 30s},           {1024, 1, 30s},         {1025, 2, 30s},
      {100'000, 98, 30s},    {666'666, 652, 30s},    {666'667, 652, 30s + 10us},
      {1'000'000, 977, 40s}, {2'000'000, 1954, 70s}, {2'097'152, 2048, 72'914'560'000ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(flashBlockCount(c.size), c.blocks);
    EXPECT_EQ(flashBeginTimeout(c.size), c.timeout);
  }
  // Four little-endian words: the size 0x0F4240, the 977 blocks as 0x03D1, the block size 0x0400
  // and the offset 0x10000.
  EXPECT_EQ(flashBeginPayload(1'000'000, 0x10000),
            (Bytes{0x40, 0x42, 0x0F, 0x00, 0xD1, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(flashBeginPayload(0, 0x10000),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

TEST(FlashBegin, MessagesAndTheEraseWait) {
  FakePort port;
  VirtualClock clock;
  ScriptedRom rom;
  rom.Attach(port);
  auto chan = core::NewUploadChannel();
  auto u = makeUploader(port, clock, chan);
  auto n = u.flashBegin(1'000'000, 0x10000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 977u);
  // The ROM answers at once, so the 100 ms are flashBegin's own pause after the erase. The end
  // address in the messages is exclusive: 0x10000 + 1,000,000 = 0x104240.
  EXPECT_EQ(clock.Elapsed(), 100ms);
  EXPECT_EQ(statuses(drain(chan)),
            (std::vector<std::string>{"Erasing flash (0x10000 to 0x104240, 1000000 bytes)...",
                                      "✓ Erased flash region (0x10000 to 0x104240, 1000000 bytes)"}));
  ASSERT_EQ(rom.requests.size(), 1u);
  EXPECT_EQ(rom.requests[0][1], ESP_FLASH_BEGIN);

  // A failure gives no blocks and no confirmation, the error unwrapped.
  rom.override = [](const Bytes& req) { return responseFrame(req[1], {1, 6, 0, 0}); };
  // A size of zero is still sent to the ROM, and its region starts and ends at the same address.
  auto bad = u.flashBegin(0, 0x10000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "command failed: status=0x01, error=0x06");
  EXPECT_EQ(statuses(drain(chan)), (std::vector<std::string>{"Erasing flash (0x10000 to 0x10000, 0 bytes)..."}));
}

TEST(FlashData, BlocksAreFilledAndChecksummed) {
  struct Case {
    Bytes block;
    std::uint32_t seq;
  };
  Bytes full(1024);
  // Since 7 is odd, the pattern runs through all 256 byte values, 0xC0 and 0xDB among them, so the
  // block also has to survive escaping.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
  const Case cases[] = {{full, 0}, {{}, 5}, {{0xAB}, 976}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    FakePort port;
    VirtualClock clock;
    ScriptedRom rom;
    rom.Attach(port);
    auto u = makeUploader(port, clock);
    ASSERT_TRUE(u.flashData(c.block, c.seq));
    ASSERT_EQ(rom.requests.size(), 1u);
    const Bytes& req = rom.requests[0];
    // Skips the 8-byte command header and the 16-byte block header.
    Bytes sent(req.begin() + 8 + 16, req.end());
    Bytes expected = c.block;
    // Short and empty blocks are filled with 0xFF to the full 1024 bytes, the value of erased
    // flash.
    expected.resize(1024, 0xFF);
    EXPECT_EQ(sent, expected);
    Bytes header(req.begin() + 8, req.begin() + 24);
    // The block header: length 1024 whatever the input held, the sequence number, then two zero
    // words.
    Bytes want{0x00, 0x04, 0x00, 0x00};
    appendU32(want, c.seq);
    want.insert(want.end(), 8, 0);
    EXPECT_EQ(header, want);
    // The checksum covers the filled block without its 16-byte header. For {0xAB} the 1023 fill
    // bytes XOR to 0xFF, so the result is 0xEF ^ 0xAB ^ 0xFF = 0xBB.
    EXPECT_EQ(req[4], checksum(expected));
    EXPECT_EQ((Bytes{req[5], req[6], req[7]}), (Bytes{0, 0, 0}));
    EXPECT_EQ((Bytes{req[2], req[3]}), (Bytes{0x10, 0x04}));  // 1040 data bytes
  }
}

TEST(FlashFinish, Payloads) {
  for (bool reboot : {false, true}) {
    FakePort port;
    VirtualClock clock;
    ScriptedRom rom;
    rom.Attach(port);
    auto u = makeUploader(port, clock);
    ASSERT_TRUE(u.flashFinish(reboot));
    // The flag is inverted: 0 asks for a reboot, 1 for none.
    EXPECT_EQ(Bytes(rom.requests[0].begin() + 8, rom.requests[0].end()),
              (Bytes{static_cast<std::uint8_t>(reboot ? 0 : 1), 0, 0, 0}));
    EXPECT_EQ(rom.requests[0][1], ESP_FLASH_END);
  }
}

TEST(FlashMd5, TimeoutPayloadAndDigest) {
  // 8 µs per byte, but at least 3 s. 375,000 bytes reach exactly 3 s, and one byte more adds 8 µs.
  const std::pair<std::uint32_t, std::chrono::nanoseconds> timeouts[] = {
      {0, 3s}, {375'000, 3s}, {375'001, 3'000'008'000ns}, {1'000'000, 8s}, {2'097'152, 16'777'216'000ns}};
  for (auto [size, timeout] : timeouts) {
    SCOPED_TRACE(size);
    EXPECT_EQ(flashMd5Timeout(size), timeout);
  }
  // Offset first, then size, the reverse of their order in flashBegin's payload, followed by two
  // zero words.
  EXPECT_EQ(flashMd5Payload(0x10000, 1'000'000),
            (Bytes{0x00, 0x00, 0x01, 0x00, 0x40, 0x42, 0x0F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Known digests, so the library is driven right (length, digest size, hex order).
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(firmware::Md5Hex({}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(firmware::Md5Hex(abc), "900150983cd24fb0d6963f7d28e17f72");
}

// The answer's data as `command` returns it: the digits, then the first status pair.
TEST(FlashMd5, AnswersTakenAndRefused) {
  // The status pair can be replaced, so that an answer with no bytes at all can be built as well.
  auto data = [](std::string digits, Bytes status = {0, 0}) {
    Bytes d(digits.begin(), digits.end());
    d.insert(d.end(), status.begin(), status.end());
    return d;
  };
  const std::string digits = "900150983cd24fb0d6963f7d28e17f72";
  struct Case {
    Bytes answer;
    std::string result;
  };
  // Upper-case digits come back in lower case, ready to be compared with Md5Hex. The counts in the
  // messages leave out the status pair: 16 digits arrive as 18 bytes and are reported as 16. The
  // empty answer is too short even for that pair and must not make the count wrap around. The last
  // row has the right length, so there the digits themselves are refused.
  const Case cases[] = {
      {data(digits), digits},
      {data("900150983CD24FB0D6963F7D28E17F72"), digits},
      {data(digits.substr(0, 16)), "unexpected MD5 answer: 16 bytes where 32 hex digits belong"},
      {data(digits + "00"), "unexpected MD5 answer: 34 bytes where 32 hex digits belong"},
      {data("", {}), "unexpected MD5 answer: 0 bytes where 32 hex digits belong"},
      {data(digits.substr(0, 31) + " "), "unexpected MD5 answer: not hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto r = md5FromAnswer(c.answer);
    // Folds the digest and the error text into one string, so one column of the table serves both
    // outcomes.
    EXPECT_EQ(r ? *r : r.error().Text(), c.result);
  }
}

}  // namespace
}  // namespace quennick::esp32
