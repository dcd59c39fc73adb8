// What the receiver prints after its reset, judged as it comes: pieces, garbage, colours, both tags.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "esp32/start_judgement.h"

namespace quennick::esp32 {
namespace {

// A normal power-on as the ROM prints it. It contains one rst: line, which is the expected reset,
// so later rst: lines in a test text count as restarts. By itself this text proves nothing about
// the application.
constexpr const char* ROM =
    "ets Jul 29 2019 12:21:46\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "configsip: 0, SPIWP:0xee\r\nmode:DIO, clock div:2\r\nload:0x3fff0030,len:7104\r\nentry 0x4008064c\r\n";
// Lines with colour codes at both ends, which must be stripped before a line is matched. They are
// at level I, so they are not kept as notes.
constexpr const char* BOOTLOADER =
    "\x1b[0;32mI (31) boot: ESP-IDF v5.3.1 2nd stage bootloader\x1b[0m\r\n"
    "\x1b[0;32mI (60) esp_image: segment 0: paddr=00010020 vaddr=3f400020 size=0a1f4h\x1b[0m\r\n"
    "\x1b[0;32mI (250) boot: Loaded app from partition at offset 0x10000\x1b[0m\r\n";
// The application's description block up to the compile time. The project and version lines are
// what proves a start; the compile time, and a digest where one follows, tell builds of the same
// version apart.
constexpr const char* BLOCK =
    "\x1b[0;32mI (292) app_init: Project name:     quennick-receiver\x1b[0m\r\n"
    "\x1b[0;32mI (297) app_init: App version:      2.4.1\x1b[0m\r\n"
    "\x1b[0;32mI (302) app_init: Compile time:     Nov 30 2026 10:12:44\x1b[0m\r\n";
// A crash with what follows it: the dump, the backtrace and the next reset. Several of these lines
// would count as a failure alone, and the expected error quotes the first, since later lines do
// not replace it.
constexpr const char* PANIC =
    "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n"
    "Core  0 register dump:\r\nBacktrace: 0x400d1234:0x3ffb1f30\r\n\r\nRebooting...\r\n"
    "ets Jul 29 2019 12:21:46\r\n\r\nrst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n";

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  // Joins the parts without a separator, so each part has to bring its own line ends. Some rows
  // leave the last one out on purpose.
  for (const auto& p : parts) s += p;
  return s;
}

// Cuts the text into pieces of `size` bytes, as reads deliver it.
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  // The size must not be zero, or the loop would not advance. The last piece may be shorter, and
  // an empty text gives no pieces, so Feed is not called at all for it.
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

// Nine digits followed by dots, which are the start of the 64-digit digest in Written. A shortened
// digest is compared by its prefix.
constexpr const char* ELF = "\x1b[0;32mI (307) app_init: ELF file SHA256:  e160c722f...\x1b[0m\r\n";
// What the image just written says of itself.
const ExpectedBuild Written{"quennick-receiver", "2.4.1", "Nov 30 2026", "10:12:44",
                            "e160c722f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b"};
// A flash read error after the first reset. The ROM may recover from it, so the line is remembered
// and becomes a failure if the error comes again or if nothing better has followed by Finish.
constexpr const char* RETRY =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "flash read err, 1000\r\nets_main.c 371 \r\n";
// A watchdog reset on its own. Together with WDT_RESET, ROM_LOADS plays the retry that works.
constexpr const char* WDT_RESET =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x10 (RTCWDT_RTC_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n";
constexpr const char* ROM_LOADS = "configsip: 0, SPIWP:0xee\r\nmode:DIO, clock div:2\r\nentry 0x4008064c\r\n";
// An error line from a start that goes on well: it is kept as a note and does not change the
// verdict. PSRAM and CORE_DUMP serve the same purpose.
constexpr const char* OTA_FALLBACK =
    "\x1b[0;31mE (94) boot: ota data partition invalid, falling back to factory\x1b[0m\r\n";
// Harmless if another slot starts afterwards. If NO_APP follows, this complaint becomes the first
// half of the quoted error, because it tells why no slot could be started.
constexpr const char* EMPTY_SLOT =
    "E (354) esp_image: image at 0x20000 has invalid magic byte (nothing flashed here?)\r\n";
constexpr const char* NO_APP = "E (360) boot: No bootable app partitions in the partition table\r\n";
constexpr const char* PSRAM = "\x1b[0;31mE (133) psram: PSRAM ID read error: 0xffffffff\x1b[0m\r\n";
// One E line followed by two lines without a level, so it adds one note and not three.
constexpr const char* CORE_DUMP =
    "\x1b[0;31mE (587) esp_core_dump_flash: Core dump data check failed:\x1b[0m\r\n"
    "Calculated checksum='de456912'\r\nImage checksum='ffffffff'\r\n";
// Opens the error text of a DidNotStart verdict; the telling line follows it. The errors for
// another application, another build and the loader have their own wording.
constexpr const char* DID = "the receiver did not start the firmware: ";

// One row of the big table: a whole text and what must be known once listening has ended. The
// defaults suit a healthy start of the image in Written, so most rows stop after the error.
struct Case {
  const char* name;
  std::string text;
  StartVerdict verdict;  // after Finish
  std::string error;     // of a failure verdict, else ""
  // Compared for DidNotStart alone; rows with another verdict keep the default.
  StartFailure failure = StartFailure::None;
  std::size_t notes = 0;  // E and W lines kept to be shown
  // Rows may give another description. One leaves date and time empty, so that the compile time in
  // the block is not compared.
  ExpectedBuild expected = Written;
};

// Every way a start can go, healthy ones that print E and W lines among them.
core::ErrorKind kindOf(StartVerdict v, StartFailure f) {
  using core::ErrorKind;
  // Three verdicts name their error kind by themselves. DidNotStart leaves this switch, because
  // its kind depends on the cause. The remaining verdicts carry no error, so Unknown is a value
  // the table does not expect.
  switch (v) {
    case StartVerdict::OtherApplication:
      return ErrorKind::StartedOtherApplication;
    case StartVerdict::OtherBuild:
      return ErrorKind::StartedOtherBuild;
    case StartVerdict::StayedInLoader:
      return ErrorKind::StayedInLoader;
    case StartVerdict::DidNotStart:
      break;
    default:
      return ErrorKind::Unknown;
  }
  switch (f) {
    case StartFailure::Panic:
      return ErrorKind::StartCrashed;
    case StartFailure::NoApplication:
      return ErrorKind::StartNoApplication;
    case StartFailure::NoBootloader:
      return ErrorKind::StartNoBootloader;
    case StartFailure::ChipRevision:
      return ErrorKind::StartChipRevision;
    case StartFailure::Brownout:
      return ErrorKind::StartBrownout;
    // Takes RestartLoop, and would take None as well, so a row that forgets its failure is
    // expected to be a restart loop.
    default:
      return ErrorKind::StartRestartLoop;
  }
}

TEST(StartJudgement, EachVerdictFromTheTextAsItComes) {
  // The length has to be given: the first byte is zero, and without the 6 the string would end
  // there and be empty.
  const std::string garbage("\x00\xf0\x80\xfe\xe6\x78", 6);
  const std::string block = cat({ROM, BOOTLOADER, BLOCK});
  // Has no line end, so the same string serves as input and as the text quoted in the error.
  const std::string loop = "rst:0x10 (RTCWDT_RTC_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)";
  // The rows about restarts and cut lines need the most care. The first rst: line is the normal
  // reset. One more before the application began is forgiven, but a third makes a loop, and a
  // reset for a crash or a brownout fails at once. After the block one restart is enough. A line
  // cut off at the end is judged by whether it could still become the expected one: version "2.4"
  // could grow into 2.4.1 and proves nothing, while "2.3" cannot and names another application.
  const Case cases[] = {
      // Starts of the image just written.
      {"good start, colours", block, StartVerdict::Started, ""},
      {"good start, plain, \\n only, old tag",
       "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
       "I (292) cpu_start: Project name:     quennick-receiver\nI (297) cpu_start: App version:      2.4.1\n",
       StartVerdict::Started, ""},
      {"garbage from the speed switch first", cat({std::string(garbage), block}), StartVerdict::Started, ""},
      {"the block's last line without its line end",
       "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.4.1",
       StartVerdict::Started, ""},
      {"the build's compile time and ELF digest match (9 digits)", cat({block, ELF}), StartVerdict::Started, ""},
      {"16 digits of the ELF digest, more blanks in the compile time",
       cat({ROM,
            "I (292) cpu_start: Project name:     quennick-receiver\r\nI (297) cpu_start: App version:      2.4.1\r\n"
            "I (302) cpu_start: Compile time:     Nov 30 2026  10:12:44\r\n"
            "I (307) cpu_start: ELF file SHA256:  E160C722F0A1B2C3...\r\n"}),
       StartVerdict::Started, ""},
      {"an image without date and time: the block's compile time is not compared",
       block,
       StartVerdict::Started,
       "",
       StartFailure::None,
       0,
       {"quennick-receiver", "2.4.1", "", "", Written.elfSha256}},
      // Healthy receivers' E and W lines, before and after the block: shown, not judged.
      {"the bootloader falls back to the factory slot, no PSRAM, a blank core dump",
       cat({ROM, OTA_FALLBACK, BOOTLOADER, PSRAM, BLOCK, CORE_DUMP}), StartVerdict::Started, "", StartFailure::None, 3},
      {"an empty OTA slot's complaint, then the factory slot starts", cat({ROM, EMPTY_SLOT, BOOTLOADER, BLOCK}),
       StartVerdict::Started, "", StartFailure::None, 1},
      {"an application error line after the block", cat({BLOCK, "\x1b[0;31mE (900) wifi: no network\x1b[0m\r\n"}),
       StartVerdict::Started, "", StartFailure::None, 1},
      {"a build logging at WARN: no block, its E and W lines", cat({ROM, PSRAM, CORE_DUMP, "W (910) wifi: no AP\r\n"}),
       StartVerdict::Unproven, "", StartFailure::None, 3},
      {"the ROM retries after a flash read error", cat({RETRY, WDT_RESET, ROM_LOADS, BOOTLOADER, BLOCK}),
       StartVerdict::Started, ""},
      {"one restart before the bootloader ran is not yet a loop", cat({ROM, WDT_RESET, ROM_LOADS, BOOTLOADER, BLOCK}),
       StartVerdict::Started, ""},
      // Listening ended in the middle of a line of the block.
      {"a compile time cut short by the end of listening names no other build",
       cat({block, "I (307) app_init: Compile time:     Nov 30 2026 1"}), StartVerdict::Started, ""},
      {"a version cut short: nothing proven",
       cat({ROM, "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.4"}),
       StartVerdict::Unproven, ""},
      {"a version cut short that cannot become the one written is another",
       cat({ROM, "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.3"}),
       StartVerdict::OtherApplication,
       "the receiver started quennick-receiver 2.3, not the quennick-receiver 2.4.1 just written"},
      // Another application, another build.
      {"another version (OTA slot)",
       cat({ROM,
            "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.3.0\r\n"}),
       StartVerdict::OtherApplication,
       "the receiver started quennick-receiver 2.3.0, not the quennick-receiver 2.4.1 just written"},
      {"another project, no version line",
       cat({ROM, "I (292) app_init: Project name:     blink\r\nI (302) app_init: Compile time:     Nov 30\r\n"}),
       StartVerdict::OtherApplication, "the receiver started blink, not the quennick-receiver 2.4.1 just written"},
      {"this project without a version proves nothing",
       cat({ROM, "I (292) app_init: Project name:     quennick-receiver\r\nI (302) app_init: ESP-IDF: v5.3.1\r\n"}),
       StartVerdict::Unproven, ""},
      {"another build: compile time and ELF digest",
       cat({ROM,
            "I (292) app_init: Project name:     quennick-receiver\r\nI (297) app_init: App version:      2.4.1\r\n"
            "I (302) app_init: Compile time:     Nov 28 2026 09:41:17\r\n"
            "I (307) app_init: ELF file SHA256:  0b7d33e1a...\r\n"}),
       StartVerdict::OtherBuild,
       "the receiver started another build of quennick-receiver 2.4.1 (compiled Nov 28 2026 09:41:17, ELF SHA256 "
       "0b7d33e1a), not the one just written (compiled Nov 30 2026 10:12:44, ELF SHA256 e160c722f)"},
      {"another build: the same compile time, another ELF digest",
       cat({block, "I (307) app_init: ELF file SHA256:  e160c722e...\r\n"}), StartVerdict::OtherBuild,
       "the receiver started another build of quennick-receiver 2.4.1 (compiled Nov 30 2026 10:12:44, ELF SHA256 "
       "e160c722e), not the one just written (compiled Nov 30 2026 10:12:44, ELF SHA256 e160c722f)"},
      // Failures.
      {"panic right after the block", cat({ROM, BOOTLOADER, BLOCK, PANIC}), StartVerdict::DidNotStart,
       std::string(DID) + "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.",
       StartFailure::Panic},
      {"a panic after the ROM's retried flash read error", cat({RETRY, WDT_RESET, ROM_LOADS, BOOTLOADER, BLOCK, PANIC}),
       StartVerdict::DidNotStart,
       std::string(DID) + "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.",
       StartFailure::Panic},
      {"abort", cat({ROM, BLOCK, "\r\nabort() was called at PC 0x400d2c3b on core 0\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + "abort() was called at PC 0x400d2c3b on core 0", StartFailure::Panic},
      {"a failed assertion: backtrace and Rebooting",
       cat({block,
            "assert failed: app_main main.c:10 (ok)\r\n\r\nBacktrace: 0x400d1234:0x3ffb1f30\r\n\r\nRebooting...\r\n"}),
       StartVerdict::DidNotStart, std::string(DID) + "Backtrace: 0x400d1234:0x3ffb1f30", StartFailure::Panic},
      {"a restart after the application began", cat({block, "Rebooting...\r\n", ROM}), StartVerdict::DidNotStart,
       std::string(DID) + "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)", StartFailure::RestartLoop},
      {"a second restart for a crash, nothing else said",
       cat({ROM, BOOTLOADER, "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)", StartFailure::Panic},
      {"a watchdog restart loop", cat({ROM, loop, "\r\n", loop, "\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + loop, StartFailure::RestartLoop},
      {"brownout", cat({ROM, BOOTLOADER, "\r\nBrownout detector was triggered\r\n\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + "Brownout detector was triggered", StartFailure::Brownout},
      {"a brownout reset, the detector's line lost",
       cat({ROM, "rst:0xf (BROWNOUT_RST),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + "rst:0xf (BROWNOUT_RST),boot:0x13 (SPI_FAST_FLASH_BOOT)", StartFailure::Brownout},
      {"no application: the slot's complaint, then the bootloader gives up",
       cat({ROM, OTA_FALLBACK, EMPTY_SLOT, NO_APP}), StartVerdict::DidNotStart,
       std::string(DID) +
           "E (354) esp_image: image at 0x20000 has invalid magic byte (nothing flashed here?) / E (360) "
           "boot: No bootable app partitions in the partition table",
       StartFailure::NoApplication, 1},
      {"no application: the factory slot",
       cat({ROM, "\x1b[0;31mE (99) boot: Factory app partition is not bootable\x1b[0m\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + "E (99) boot: Factory app partition is not bootable", StartFailure::NoApplication},
      {"chip revision",
       cat({ROM, "\x1b[0;31mE (61) boot_comm: Image requires chip rev >= v3.0, but chip is v1.0\x1b[0m\r\n"}),
       StartVerdict::DidNotStart,
       std::string(DID) + "E (61) boot_comm: Image requires chip rev >= v3.0, but chip is v1.0",
       StartFailure::ChipRevision},
      {"chip revision, the check's wording",
       cat({ROM, "E (27) boot_comm: chip revision check failed. Required >= v3.1, found v1.1.\r\n"}),
       StartVerdict::DidNotStart,
       std::string(DID) + "E (27) boot_comm: chip revision check failed. Required >= v3.1, found v1.1.",
       StartFailure::ChipRevision},
      {"chip revision, the oldest wording",
       cat({ROM, "E (31) boot: can't run on lower chip revision, expected 3, found 1\r\n"}), StartVerdict::DidNotStart,
       std::string(DID) + "E (31) boot: can't run on lower chip revision, expected 3, found 1",
       StartFailure::ChipRevision},
      {"no bootloader", "invalid header: 0xffffffff\r\ninvalid header: 0xffffffff\r\n", StartVerdict::DidNotStart,
       std::string(DID) + "invalid header: 0xffffffff", StartFailure::NoBootloader},
      {"flash read error, again after the retry", cat({RETRY, WDT_RESET, "flash read err, 1000\r\n"}),
       StartVerdict::DidNotStart, std::string(DID) + "flash read err, 1000", StartFailure::NoBootloader},
      {"flash read error, and nothing follows", RETRY, StartVerdict::DidNotStart,
       std::string(DID) + "flash read err, 1000", StartFailure::NoBootloader},
      {"stayed in the loader",
       "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))"
       "\r\nwaiting for download\r\n",
       StartVerdict::StayedInLoader, "the receiver stayed in its bootloader after the reset"},
      // Nothing telling.
      {"the ROM's lines only", ROM, StartVerdict::Unproven, ""},
      {"silence", "", StartVerdict::Unproven, ""},
      {"garbage only", garbage + garbage, StartVerdict::Unproven, ""},
  };
  // The verdict may not depend on where a read ends, so each text is fed three times to a new
  // judgement. The size of the text plus one gives a single piece, and pieces of 7 bytes split
  // colour codes and line ends at shifting places.
  for (const Case& c : cases) {
    // Whole, byte by byte, and in reads that cut lines and colour codes in the middle.
    for (std::size_t size : {c.text.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      StartJudgement j(c.expected);
      for (const auto& p : pieces(c.text, size)) j.Feed(p);
      // Finish judges what Feed has to leave open: a last line without its line end, a remembered
      // flash read error after which nothing came, and a text that told nothing.
      EXPECT_EQ(j.Finish(), c.verdict);
      const auto e = j.Error();
      // A missing error is compared as an empty text, which is how the table writes it.
      EXPECT_EQ(e ? e->Text() : "", c.error);
      EXPECT_EQ(j.Notes().size(), c.notes);
      if (c.verdict == StartVerdict::DidNotStart) {
        EXPECT_EQ(j.Failure(), c.failure);
        // Classifying the quoted line anew must give the same cause, so the line kept for the
        // error is really the one that told it.
        EXPECT_EQ(ClassifyStartLine(j.Line()), c.failure) << "the quoted line classifies alike";
      }
      // The error's kind is the verdict, and for a start that failed what the telling line told.
      if (e) {
        // The kind lets a caller tell the outcomes apart without reading the text.
        EXPECT_EQ(e->Kind(), kindOf(c.verdict, c.failure));
      }
      // Both tags and both kinds of line end must give the same bare values, without the padding
      // blanks, the colour codes or the carriage return.
      if (c.verdict == StartVerdict::Started) {
        EXPECT_EQ(j.Project(), "quennick-receiver");
        EXPECT_EQ(j.Version(), "2.4.1");
      }
    }
  }
}

// A verdict is reached as soon as its line is whole: the watcher stops reading there.
TEST(StartJudgement, DecidesAtTheTellingLine) {
  // Name and version alone are expected here, so the start is proven by the version line and no
  // build data is compared.
  StartJudgement j("quennick-receiver", "2.4.1");
  EXPECT_EQ(j.Feed(ROM), StartVerdict::Undecided);
  EXPECT_EQ(j.Feed("I (292) app_init: Project name:     quennick-receiver\r\n"), StartVerdict::Undecided);
  // The carriage return does not complete the line; the newline in the next call does. Deciding
  // earlier could take a version that is still arriving for the whole one.
  EXPECT_EQ(j.Feed("I (297) app_init: App version:      2.4.1\r"), StartVerdict::Undecided);
  EXPECT_EQ(j.Feed("\n"), StartVerdict::Started);
  // Started can still be overturned, so a caller has to go on feeding for a while after it.
  // DidNotStart is final.
  EXPECT_FALSE(j.Final()) << "a panic within the settle still counts";
  EXPECT_EQ(j.Feed("abort() was called at PC 0x400d2c3b on core 0\r\n"), StartVerdict::DidNotStart);
  EXPECT_TRUE(j.Final());
  // Once the verdict is final, further lines change neither it nor the quoted line. Even a healthy
  // block from the next boot does not undo the crash.
  EXPECT_EQ(j.Feed("I (292) app_init: Project name:     quennick-receiver\r\n"), StartVerdict::DidNotStart);
  EXPECT_EQ(j.Line(), "abort() was called at PC 0x400d2c3b on core 0");
}

TEST(StartJudgement, AnImageWithoutDescriptionStartsNoBlock) {
  // With no name to compare, a block cannot prove that the written image runs, so whatever it
  // names counts as another application. The error then says "the firmware just written", since it
  // has no name or version to print.
  StartJudgement j("", "");
  j.Feed(BLOCK);
  EXPECT_EQ(j.Finish(), StartVerdict::OtherApplication);
  EXPECT_EQ(j.Error()->Text(), "the receiver started quennick-receiver 2.4.1, not the firmware just written");
}

// Before the loader nothing was written: whatever the block names is what the receiver runs, its build
// read whole; a failure still fails.
TEST(StartJudgement, WhatRunsIsAnyApplicationTheBlockNames) {
  // A digest that differs from the one in Written. Nothing is expected in this mode, so it has to
  // be reported and not refused.
  const std::string elf = "\x1b[0;32mI (307) app_init: ELF file SHA256:  0b7d33e1a...\x1b[0m\r\n";
  // The first line behind the digest, which is what closes the block. Until it comes, more details
  // may still follow.
  const std::string after = "\x1b[0;32mI (312) app_init: ESP-IDF:          v5.3.1\x1b[0m\r\n";
  const struct {
    const char* name;
    std::string text;
    StartVerdict verdict;
    // Started is reached at the version line, while the block may still be arriving. A caller who
    // wants the digest too has to wait for this flag: in the second row the verdict stands but the
    // digest is still empty.
    bool closed;
    std::string project, version, compileTime, elf;
  } cases[] = {
      {"a block, closed by the line after it", cat({ROM, BOOTLOADER, BLOCK, elf, after}), StartVerdict::Started, true,
       "quennick-receiver", "2.4.1", "Nov 30 2026 10:12:44", "0b7d33e1a"},
      {"a block not yet closed", cat({ROM, BOOTLOADER, BLOCK}), StartVerdict::Started, false, "quennick-receiver",
       "2.4.1", "Nov 30 2026 10:12:44", ""},
      {"a crash after the whole block is not judged", cat({ROM, BOOTLOADER, BLOCK, elf, after, PANIC}),
       StartVerdict::Started, true, "quennick-receiver", "2.4.1", "Nov 30 2026 10:12:44", "0b7d33e1a"},
      {"a brownout", cat({ROM, "Brownout detector was triggered\r\n"}), StartVerdict::DidNotStart, false, "", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The crash row differs from the main table: once the block is closed its answer is complete,
    // so the panic behind it leaves the verdict at Started. A brownout with no block before it
    // still fails.
    for (std::size_t size : {std::size_t{7}, c.text.size()}) {
      // The other fields stay empty, since there is no written image to compare with.
      StartJudgement j(ExpectedBuild{.anyApplication = true});
      for (const auto& piece : pieces(c.text, size)) j.Feed(piece);
      // Reads the verdict without calling Finish, so it must already stand from the lines fed so
      // far.
      EXPECT_EQ(j.Verdict(), c.verdict);
      EXPECT_EQ(j.BlockClosed(), c.closed);
      EXPECT_EQ(j.Project(), c.project);
      EXPECT_EQ(j.Version(), c.version);
      EXPECT_EQ(j.CompileTime(), c.compileTime);
      // The digits are returned without the dots that mark the shortened digest.
      EXPECT_EQ(j.ElfSha256(), c.elf);
    }
  }
}

TEST(StartJudgement, CleanLineStripsColoursAndBytesOutsideAscii) {
  // The colour code goes as a whole. Removing just the escape byte would leave "[0;31m" in front
  // of the E and hide the level of the line.
  EXPECT_EQ(CleanStartLine("\x1b[0;31mE (1) boot: x\x1b[0m\r"), "E (1) boot: x");
  // Bytes outside ASCII are dropped first, then blanks and tabs are trimmed at both ends, so noise
  // in front of a line does not keep it from being recognised.
  EXPECT_EQ(CleanStartLine("\xf0\x80 Rebooting...\t "), "Rebooting...");
  // An unfinished escape is dropped up to the end, so no piece of it can pass for text.
  EXPECT_EQ(CleanStartLine("\x1b[0;3"), "");  // an escape cut by the window's end
}

}  // namespace
}  // namespace quennick::esp32
