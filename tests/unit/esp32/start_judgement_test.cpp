// What the receiver prints after its reset, judged as it comes: pieces, garbage, colours, both tags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esp32/start_judgement.h"

namespace quennick::esp32 {
namespace {

constexpr const char* ROM =
    "ets Jul 29 2019 12:21:46\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "configsip: 0, SPIWP:0xee\r\nmode:DIO, clock div:2\r\nload:0x3fff0030,len:7104\r\nentry 0x4008064c\r\n";
constexpr const char* BOOTLOADER =
    "\x1b[0;32mI (31) boot: ESP-IDF v5.3.1 2nd stage bootloader\x1b[0m\r\n"
    "\x1b[0;32mI (60) esp_image: segment 0: paddr=00010020 vaddr=3f400020 size=0a1f4h\x1b[0m\r\n"
    "\x1b[0;32mI (250) boot: Loaded app from partition at offset 0x10000\x1b[0m\r\n";
constexpr const char* BLOCK =
    "\x1b[0;32mI (292) app_init: Project name:     quennick-receiver\x1b[0m\r\n"
    "\x1b[0;32mI (297) app_init: App version:      2.4.1\x1b[0m\r\n"
    "\x1b[0;32mI (302) app_init: Compile time:     Nov 30 2026 10:12:44\x1b[0m\r\n";
constexpr const char* PANIC =
    "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n"
    "Core  0 register dump:\r\nBacktrace: 0x400d1234:0x3ffb1f30\r\n\r\nRebooting...\r\n"
    "ets Jul 29 2019 12:21:46\r\n\r\nrst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n";

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// Cuts the text into pieces of `size` bytes, as reads deliver it.
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

struct Case {
  const char* name;
  std::string text;
  StartVerdict verdict;  // after Finish
  std::string error;     // of a failure verdict, else ""
  StartFailure failure = StartFailure::None;
};

TEST(StartJudgement, EachVerdictFromTheTextAsItComes) {
  const std::string garbage("\x00\xf0\x80\xfe\xe6\x78", 6);
  const Case cases[] = {
      {"good start, colours", cat({ROM, BOOTLOADER, BLOCK}), StartVerdict::Started, ""},
      {"good start, plain, \\n only, old tag",
       "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
       "I (292) cpu_start: Project name:     quennick-receiver\nI (297) cpu_start: App version:      2.4.1\n",
       StartVerdict::Started, ""},
      {"garbage from the speed switch first", cat({std::string(garbage), ROM, BOOTLOADER, BLOCK}),
       StartVerdict::Started, ""},
      {"the block's last line without its line end",
       "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.4.1",
       StartVerdict::Started, ""},
      {"another version (OTA slot)",
       cat({ROM, "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.3.0\r\n"}),
       StartVerdict::OtherApplication,
       "the receiver started quennick-receiver 2.3.0, not the quennick-receiver 2.4.1 just written"},
      {"another project, no version line",
       cat({ROM, "I (292) app_init: Project name:     blink\r\nI (302) app_init: Compile time:     Nov 30\r\n"}),
       StartVerdict::OtherApplication, "the receiver started blink, not the quennick-receiver 2.4.1 just written"},
      {"this project without a version proves nothing",
       cat({ROM, "I (292) app_init: Project name:     quennick-receiver\r\nI (302) app_init: ELF file SHA256: 1c\r\n"}),
       StartVerdict::Unproven, ""},
      {"panic right after the block", cat({ROM, BOOTLOADER, BLOCK, PANIC}), StartVerdict::DidNotStart,
       "the receiver did not start the firmware: Guru Meditation Error: Core  0 panic'ed (LoadProhibited). "
       "Exception was unhandled.",
       StartFailure::Panic},
      {"abort", cat({ROM, BLOCK, "\r\nabort() was called at PC 0x400d2c3b on core 0\r\n"}), StartVerdict::DidNotStart,
       "the receiver did not start the firmware: abort() was called at PC 0x400d2c3b on core 0", StartFailure::Panic},
      {"no application, coloured E line",
       cat({ROM, "\x1b[0;31mE (354) esp_image: image at 0x20000 has invalid magic byte (nothing flashed here?)\x1b[0m\r\n"}),
       StartVerdict::DidNotStart,
       "the receiver did not start the firmware: E (354) esp_image: image at 0x20000 has invalid magic byte (nothing "
       "flashed here?)",
       StartFailure::NoApplication},
      {"chip revision",
       cat({ROM, "\x1b[0;31mE (61) boot_comm: Image requires chip rev >= v3.0, but chip is v1.0\x1b[0m\r\n"}),
       StartVerdict::DidNotStart,
       "the receiver did not start the firmware: E (61) boot_comm: Image requires chip rev >= v3.0, but chip is v1.0",
       StartFailure::ChipRevision},
      {"brownout", cat({ROM, BOOTLOADER, "\r\nBrownout detector was triggered\r\n\r\n"}), StartVerdict::DidNotStart,
       "the receiver did not start the firmware: Brownout detector was triggered", StartFailure::Brownout},
      {"no bootloader", "invalid header: 0xffffffff\r\ninvalid header: 0xffffffff\r\n", StartVerdict::DidNotStart,
       "the receiver did not start the firmware: invalid header: 0xffffffff", StartFailure::NoBootloader},
      {"a second restart with nothing else said",
       cat({ROM, BOOTLOADER, "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"}), StartVerdict::DidNotStart,
       "the receiver did not start the firmware: rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)",
       StartFailure::Panic},
      {"a watchdog restart loop", cat({ROM, "rst:0x10 (RTCWDT_RTC_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"}),
       StartVerdict::DidNotStart,
       "the receiver did not start the firmware: rst:0x10 (RTCWDT_RTC_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)",
       StartFailure::RestartLoop},
      {"stayed in the loader",
       "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))"
       "\r\nwaiting for download\r\n",
       StartVerdict::StayedInLoader, "the receiver stayed in its bootloader after the reset"},
      {"the ROM's lines only", ROM, StartVerdict::Unproven, ""},
      {"silence", "", StartVerdict::Unproven, ""},
      {"garbage only", garbage + garbage, StartVerdict::Unproven, ""},
      {"an application error line after the block is no failure to start",
       cat({BLOCK, "\x1b[0;31mE (900) wifi: no network\x1b[0m\r\n"}), StartVerdict::Started, ""},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte, and in reads that cut lines and colour codes in the middle.
    for (std::size_t size : {c.text.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      StartJudgement j("quennick-receiver", "2.4.1");
      for (const auto& p : pieces(c.text, size)) j.Feed(p);
      EXPECT_EQ(j.Finish(), c.verdict);
      const auto e = j.Error();
      EXPECT_EQ(e ? e->Text() : "", c.error);
      if (c.verdict == StartVerdict::DidNotStart) {
        EXPECT_EQ(j.Failure(), c.failure);
        EXPECT_EQ(ClassifyStartLine(j.Line()), c.failure) << "the advice classifies the quoted line alike";
      }
      if (c.verdict == StartVerdict::Started) {
        EXPECT_EQ(j.Project(), "quennick-receiver");
        EXPECT_EQ(j.Version(), "2.4.1");
      }
    }
  }
}

// A verdict is reached as soon as its line is whole: the watcher stops reading there.
TEST(StartJudgement, DecidesAtTheTellingLine) {
  StartJudgement j("quennick-receiver", "2.4.1");
  EXPECT_EQ(j.Feed(ROM), StartVerdict::Undecided);
  EXPECT_EQ(j.Feed("I (292) app_init: Project name:     quennick-receiver\r\n"), StartVerdict::Undecided);
  EXPECT_EQ(j.Feed("I (297) app_init: App version:      2.4.1\r"), StartVerdict::Undecided);
  EXPECT_EQ(j.Feed("\n"), StartVerdict::Started);
  EXPECT_FALSE(j.Final()) << "a panic within the settle still counts";
  EXPECT_EQ(j.Feed("Rebooting...\r\n"), StartVerdict::DidNotStart);
  EXPECT_TRUE(j.Final());
  EXPECT_EQ(j.Feed("I (292) app_init: Project name:     quennick-receiver\r\n"), StartVerdict::DidNotStart);
  EXPECT_EQ(j.Line(), "Rebooting...");
}

TEST(StartJudgement, AnImageWithoutDescriptionStartsNoBlock) {
  StartJudgement j("", "");
  j.Feed(BLOCK);
  EXPECT_EQ(j.Finish(), StartVerdict::OtherApplication);
  EXPECT_EQ(j.Error()->Text(), "the receiver started quennick-receiver 2.4.1, not the firmware just written");
}

TEST(StartJudgement, CleanLineStripsColoursAndBytesOutsideAscii) {
  EXPECT_EQ(CleanStartLine("\x1b[0;31mE (1) boot: x\x1b[0m\r"), "E (1) boot: x");
  EXPECT_EQ(CleanStartLine("\xf0\x80 Rebooting...\t "), "Rebooting...");
  EXPECT_EQ(CleanStartLine("\x1b[0;3"), "");  // an escape cut by the window's end
}

}  // namespace
}  // namespace quennick::esp32
