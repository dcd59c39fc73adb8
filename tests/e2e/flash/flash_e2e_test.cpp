// The upload driver against the device simulator over a real pseudo-terminal.
#include <gtest/gtest.h>

#include "devsim.h"
#include "e2e_support.h"
#include "firmware/firmware.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;

// Drives whole uploads against a simulated device and checks three views of each result: the
// messages the host received, the error text it returned, and what the device ended up with. Most
// tests follow one path: write a generated image into a temporary folder, start a simulator with
// chosen faults, run Upload on its port, then compare. The simulator has to outlive the upload,
// because its flash and counters are read afterwards. The failing cases are a table run through
// one parameterised test, while the successful uploads, the retry and the missing file or port
// have tests of their own.
std::unique_ptr<devsim::Simulator> startSim(const devsim::Options& opt = {}) {
  auto sim = devsim::Simulator::Start(opt);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(sim) << sim.error().Text();
  return sim ? std::move(*sim) : nullptr;
}

// Both iterators are taken from the one local `flash`, so they belong to the same range whatever
// Flash() returns. The caller keeps offset + size within the chip.
Bytes flashAt(const devsim::Simulator& sim, std::size_t offset, std::size_t size) {
  auto flash = sim.Flash();
  return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(offset),
               flash.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// The size is deliberately no multiple of the 1024-byte block: 1,000,000 / 1024 is 976.56, so 977
// blocks are sent and the last is only partly image.
TEST(FlashE2E, MillionByteImageLandsBitExactWithTheWholeStream) {
  TempDir dir;
  auto [file, data] = dir.Firmware(1'000'000);
  auto sim = startSim();
  auto run = Upload(sim->PortPath(), file);
  ASSERT_TRUE(run.result) << run.result.error().Text();

  EXPECT_EQ(flashAt(*sim, 0x10000, data.size()), data);
  // 977 blocks cover 977 * 1024 = 1,000,448 bytes, which leaves 448 bytes of padding after the
  // image; they must read as erased flash.
  EXPECT_EQ(flashAt(*sim, 0x10000 + data.size(), 448), Bytes(448, 0xFF));  // the last block's fill

  // A fatal assertion inside the helper only leaves the helper; the wrapper makes it end this test
  // too.
  ASSERT_NO_FATAL_FAILURE(ExpectStatusesThenProgress(run, 1'000'000, 977));
  const auto statuses = run.Statuses();
  // Ten statuses come before the blocks and eight after. This must be fatal, because the next
  // check steps back eight from the end.
  ASSERT_EQ(statuses.size(), 18u);
  EXPECT_EQ(
      std::vector<std::string>(statuses.end() - 8, statuses.end()),
      (std::vector<std::string>{"Verifying flash...", "✓ Verified flash - MD5 " + firmware::Md5Hex(data),
                                "Finishing flash operation...", "✓ Wrote 977 blocks successfully", "Resetting ESP32...",
                                "✓ Reset ESP32 - upload complete!", "Waiting for the receiver to start...",
                                "✓ Receiver started quennick-receiver 1.0.0"}));
  // One redraw request for each message: a message queued without waking the window, or a wake-up
  // with nothing queued, would break the equality.
  EXPECT_EQ(run.redraws, static_cast<int>(run.messages.size()));

  // The device was reset once, heard every request at the host's speed, and left the loader.
  const auto stats = sim->GetStats();
  EXPECT_EQ(stats.resets, 1);
  EXPECT_EQ(stats.garbledFrames, 0);
  EXPECT_EQ(stats.blocksWritten, 977);
  EXPECT_EQ(stats.flashEnds, 1);
  EXPECT_FALSE(stats.inLoader);

  // The ROM's surplus SYNC answers arrive with the first one and are taken at once: connecting costs
  // the 200 ms reset, not seven drain timeouts of 500 ms (3.7 s); the slack is for a busy machine.
  EXPECT_LT(run.TimeOf("✓ Connected to bootloader") - run.TimeOf("Connecting to bootloader..."), 2500ms);
}

TEST(FlashE2E, RetryAfterAFailedBlockFlashesWithTheSuffix) {
  TempDir dir;
  auto [file, data] = dir.Firmware(MinImage, 7);
  devsim::Options opt;
  opt.faults.failBlock = 2;
  opt.faults.error = devsim::ERR_FLASH_WRITE;
  // The fault fires a single time, so the second upload to this same simulator can get past block
  // 2.
  opt.faults.once = true;
  auto sim = startSim(opt);

  auto first = Upload(sim->PortPath(), file, 1);
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().Text(), "failed to write block 2: command failed: status=0x01, error=0x08");
  // Blocks are numbered from 0 but progress counts those finished: blocks 0 and 1 were reported
  // before block 2 failed.
  EXPECT_EQ(first.Progresses(), 2);

  auto second = Upload(sim->PortPath(), file, 2);
  ASSERT_TRUE(second.result) << second.result.error().Text();
  EXPECT_EQ(flashAt(*sim, 0x10000, data.size()), data);
  for (const auto& s : second.Statuses()) {
    SCOPED_TRACE(s);
    const bool erase = s.starts_with("Erasing flash") || s.starts_with("✓ Erased flash");
    // Compares two booleans, so it checks both directions: the two erase lines must lack the
    // suffix and every other status must carry it.
    EXPECT_EQ(s.ends_with(" (retry 2)"), !erase);
  }
  // One reset for each attempt; the retry goes through the bootloader connection again instead of
  // resuming.
  EXPECT_EQ(sim->GetStats().resets, 2);
}

// A device that is slow to synchronise or chatters between frames is still flashed.
TEST(FlashE2E, AwkwardButWorkingDevices) {
  struct Case {
    const char* name;
    devsim::Faults faults;
  };
  const Case cases[] = {
      {"two SYNCs unanswered", {.ignoreSyncs = 2}},
      {"noise between frames", {.noise = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, image and simulator are made anew for each case, so no flash contents or fault state
    // carry over from the one before.
    TempDir dir;
    auto [file, data] = dir.Firmware(MinImage, 3);
    devsim::Options opt;
    opt.faults = c.faults;
    auto sim = startSim(opt);
    auto run = Upload(sim->PortPath(), file);
    ASSERT_TRUE(run.result) << run.result.error().Text();
    EXPECT_EQ(flashAt(*sim, 0x10000, data.size()), data);
  }
}

// Every way an upload fails: the chain of error texts, the last status, and how far it got.
struct FailureCase {
  const char* name;
  devsim::Faults faults;
  // The full text, outermost step first, with each layer's context put before the cause it wraps.
  const char* error;
  const char* lastStatus;
  // Progress messages expected before the failure. For a fault at block n this is n, as blocks 0
  // to n-1 each reported one.
  int progress;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FailureCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FlashFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FlashFailure, ChainAndMessages) {
  const auto& c = GetParam();
  TempDir dir;
  auto [file, data] = dir.Firmware(MinImage);
  devsim::Options opt;
  opt.faults = c.faults;
  auto sim = startSim(opt);
  auto run = Upload(sim->PortPath(), file);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), c.error);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(run.Statuses().empty());
  EXPECT_EQ(run.Statuses().back(), c.lastStatus);
  EXPECT_EQ(run.Progresses(), c.progress);
  // A failure reaches the caller through the returned result alone; no message of another type
  // announces it.
  for (const auto& r : run.messages) EXPECT_TRUE(r.msg.Type == core::MsgStatus || r.msg.Type == core::MsgProgress);
}

constexpr const char* NoData = "failed to read response: timeout reading response (no data received)";
// The end address is 0x10000 + 838,860 = 0xdcccc. The table keeps pointers into this string, so it
// needs static storage.
const std::string ErasedLine = "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)";

// For block faults the last status is still the erase line, since blocks send progress and not
// statuses. A refused finish comes after all 820 blocks (838,860 / 1024 rounded up). A silent
// device ends in a timeout, a hang-up in a closed port. The case names become test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chains, FlashFailure,
    ::testing::Values(
        FailureCase{"NeverAnswers",
                    {.silent = true},
                    "failed to connect to bootloader: failed to connect after 7 attempts: failed to read response: "
                    "timeout reading response (no data received)",
                    "Connecting to bootloader...",
                    0},
        FailureCase{"StopsAtSpeedChange",
                    {.stopAtCommand = 0x0F},
                    "failed to change baud rate: failed to send baud rate change command: failed to read response: "
                    "timeout reading response (no data received)",
                    "Changing baud rate to 460800...",
                    0},
        FailureCase{
            "RefusesSpiAttach",
            {.failCommand = 0x0D, .error = 0x05},
            "failed to configure SPI flash: failed to attach SPI flash: command failed: status=0x01, error=0x05",
            "Configuring SPI flash...",
            0},
        FailureCase{"RefusesErase",
                    {.failCommand = 0x02, .error = 0x06},
                    "flash begin failed: command failed: status=0x01, error=0x06",
                    "Erasing flash (0x10000 to 0xdcccc, 838860 bytes)...",
                    0},
        FailureCase{"BadChecksumOnFirstBlock",
                    {.failBlock = 0, .error = 0x07},
                    "failed to write block 0: command failed: status=0x01, error=0x07",
                    ErasedLine.c_str(),
                    0},
        FailureCase{"FlashWriteErrorOnBlock5",
                    {.failBlock = 5, .error = 0x08},
                    "failed to write block 5: command failed: status=0x01, error=0x08",
                    ErasedLine.c_str(),
                    5},
        FailureCase{"StopsAtBlock5",
                    {.stopAtBlock = 5},
                    "failed to write block 5: failed to read response: timeout reading response (no data received)",
                    ErasedLine.c_str(),
                    5},
        FailureCase{"HangsUpAtBlock3",
                    {.hangupAtBlock = 3},
                    "failed to write block 3: failed to read response: Port has been closed",
                    ErasedLine.c_str(),
                    3},
        FailureCase{"RefusesFinish",
                    {.failCommand = 0x04, .error = 0x06},
                    "flash finish failed: command failed: status=0x01, error=0x06",
                    "Finishing flash operation...",
                    820}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST(FlashE2E, FileGoneAfterTheLinkIsUp) {
  TempDir dir;
  auto sim = startSim();
  // File() only builds the path; nothing is created there. The file is opened at its own step,
  // after the connection, which is why the earlier statuses still appear.
  const auto missing = dir.File("gone.bin");
  auto run = Upload(sim->PortPath(), missing);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), "failed to read firmware file: open " + missing + ": no such file or directory");
  EXPECT_EQ(run.Statuses().back(), "Reading firmware file...");
}

TEST(FlashE2E, PortThatCannotBeOpenedSendsNoMessage) {
  TempDir dir;
  // The image exists and is valid, leaving the port as the only thing that can fail.
  auto [file, data] = dir.Firmware(MinImage);
  auto run = Upload(dir.File("ttyUSB-none"), file);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), "failed to open serial port: no such port");
  EXPECT_TRUE(run.messages.empty());
  // Opening comes before the first status, so the window isn't woken either.
  EXPECT_EQ(run.redraws, 0);
}

}  // namespace
}  // namespace quennick::e2e
