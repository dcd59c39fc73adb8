// The simulator itself, spoken to through the bootloader client over its pseudo-terminal: the ROM's
// checks and error codes that the end-to-end tests rely on.
#include <gtest/gtest.h>

#include "devsim.h"
#include "e2e_support.h"
#include "esp32/command.h"
#include "esp32/connection.h"
#include "esp32/flash.h"
#include "esp32/uploader.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;
using esp32::Bytes;

// A connected client: reset, synchronised, at 460800 baud, flash attached.
struct Client : RomClient {
  Client() : RomClient(true) {}

  std::string begin(std::uint32_t eraseSize, std::uint32_t blocks, std::uint32_t offset) {
    Bytes d;
    for (std::uint32_t w : {eraseSize, blocks, 1024u, offset}) esp32::appendU32(d, w);
    return run(esp32::ESP_FLASH_BEGIN, d);
  }
  std::string data(std::uint32_t seq, std::uint8_t fill, std::optional<std::uint8_t> chk = std::nullopt) {
    Bytes block(1024, fill);
    Bytes d;
    for (std::uint32_t w : {1024u, seq, 0u, 0u}) esp32::appendU32(d, w);
    d.insert(d.end(), block.begin(), block.end());
    return run(esp32::ESP_FLASH_DATA, d, chk.value_or(esp32::checksum(block)));
  }
};

TEST(Devsim, RomChecksAndErrorCodes) {
  Client c;
  const char* invalid = "command failed: status=0x01, error=0x05";
  EXPECT_EQ(c.data(0, 0x11), "command failed: status=0x01, error=0x06");  // no FLASH_BEGIN yet
  EXPECT_EQ(c.run(0x30, {}), invalid);                                    // unknown command
  EXPECT_EQ(c.run(esp32::ESP_SPI_ATTACH, Bytes(4, 0)), invalid);          // the ROM takes two words
  EXPECT_EQ(c.begin(4096, 4, 0x3FF000 + 0x2000), invalid);                // beyond the chip

  // Zeros at 0x41000, then a region that covers it without erasing it: the read-back fails.
  ASSERT_EQ(c.begin(4096, 4, 0x41000), "ok");
  EXPECT_EQ(c.data(1, 0x00), invalid);  // out of sequence
  EXPECT_EQ(c.data(0, 0x00, 0x12), "command failed: status=0x01, error=0x07");
  for (std::uint32_t seq = 0; seq < 4; ++seq) ASSERT_EQ(c.data(seq, 0x00), "ok");
  EXPECT_EQ(c.data(4, 0x00), invalid);  // past the announced block count

  ASSERT_EQ(c.begin(4096, 5, 0x40000), "ok");
  for (std::uint32_t seq = 0; seq < 4; ++seq) ASSERT_EQ(c.data(seq, 0xAA), "ok");
  EXPECT_EQ(c.data(4, 0xAA), "command failed: status=0x01, error=0x08");

  // SPI_FLASH_MD5 answers 32 hex digits before its status bytes.
  Bytes md5Req;
  for (std::uint32_t w : {0x41000u, 4096u, 0u, 0u}) esp32::appendU32(md5Req, w);
  auto md5 = c.u.command(devsim::OP_SPI_FLASH_MD5, md5Req, 0, esp32::DEFAULT_TIMEOUT);
  ASSERT_TRUE(md5) << md5.error().Text();
  EXPECT_EQ(std::string(md5->begin(), md5->begin() + 32), "620f0b67a91f7f74151bc5be745b7110");

  // After FLASH_END the ROM has left the loader and answers nothing more.
  EXPECT_EQ(c.run(esp32::ESP_FLASH_END, {1, 0, 0, 0}), "ok");
  EXPECT_EQ(c.run(esp32::ESP_SPI_ATTACH, Bytes(8, 0)),
            "failed to read response: timeout reading response (no data received)");
  const auto stats = c.sim->GetStats();
  EXPECT_FALSE(stats.inLoader);
  EXPECT_EQ(stats.baud, 460800);
  EXPECT_EQ(stats.garbledFrames, 0);
}

// READ_REG finds the chip's magic word and the MAC's eFuse words as the options set them, 0 elsewhere;
// the client reads them into the chip and its MAC.
TEST(Devsim, ReadRegAnswersTheChipAndItsMac) {
  Client c;
  EXPECT_EQ(c.u.readReg(0x40001000), 0x00F01D83u);
  const auto [low, high] = devsim::EfuseMacWords({0x24, 0x0A, 0xC4, 0x5E, 0x71, 0x9B});
  EXPECT_EQ(c.u.readReg(0x3FF5A004), low);
  EXPECT_EQ(c.u.readReg(0x3FF5A008), high);
  EXPECT_EQ(low, 0xC45E719Bu);
  EXPECT_EQ(high & 0xFFFF, 0x240Au);
  EXPECT_EQ(c.u.readReg(0x3FF5A00C), 0u);
  EXPECT_EQ(c.run(esp32::ESP_READ_REG, Bytes(8, 0)), "command failed: status=0x01, error=0x05");
  EXPECT_EQ(c.u.identifyChip(), "24:0a:c4:5e:71:9b");
  EXPECT_EQ(c.sim->GetStats().readRegs, 7);  // the refused one is not among them

  EXPECT_EQ(devsim::ParseMac("AA:bb:0C:d0:e1:F2"), (std::array<std::uint8_t, 6>{0xAA, 0xBB, 0x0C, 0xD0, 0xE1, 0xF2}));
  for (const char* bad : {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff:"})
    EXPECT_FALSE(devsim::ParseMac(bad)) << bad;
}

// A client that forgets to follow the speed change is no longer understood.
TEST(Devsim, RequestsAtTheWrongSpeedAreGarbage) {
  Client c;
  ASSERT_TRUE(c.port->SetBaudRate(115200));
  EXPECT_EQ(c.run(esp32::ESP_SPI_ATTACH, Bytes(8, 0)),
            "failed to read response: timeout reading response (no data received)");
  EXPECT_EQ(c.sim->GetStats().garbledFrames, 1);
}

}  // namespace
}  // namespace quennick::e2e
