// The fault matrix: the upload driver against the device simulator over a real pseudo-terminal, with
// one fault at a time. Every case checks how the attempt ends (the whole error text, the last status,
// the blocks reported), that the port was closed, that no thread was left behind, and that the next
// attempt against the same simulator flashes the image.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "as_nobody.h"
#include "devsim.h"
#include "e2e_support.h"
#include "esp32/command.h"
#include "esp32/connection.h"
#include "esp32/flash.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "firmware_image.h"
#include "modem_port.h"

namespace quennick::faults {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t FirmwareSize =
    838'860;  // the smallest image the size limits take: 820 blocks, the last one short
constexpr int Blocks = 820;
constexpr const char* NoData = "failed to read response: timeout reading response (no data received)";
const std::string ErasingLine = "Erasing flash (0x10000 to 0xdcccc, 838860 bytes)...";
const std::string ErasedLine = "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)";

// A folder of its own for the firmware and the link that stands for /dev/ttyUSB0.
class TempDir {
 public:
  explicit TempDir(std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    path_ = fs::temp_directory_path() / ("quennick-faults-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
    // Open to others: the busy case tries the port as an ordinary user.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// An application image the receiver would start; its segments' random bytes hold C0 and DB, so that
// the framing is exercised.
Bytes randomFirmware(std::size_t size) {
  return test_support::MakeFirmwareImage({.size = size, .seed = static_cast<std::uint32_t>(size)});
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One upload attempt as the upload page runs it: the driver on a worker thread, the test thread
// taking the messages as the frame loop does, at every redraw request.
using Attempt = e2e::UploadRun;
using FrameLoop = e2e::UploadHooks;
using e2e::PollUntil;

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// This process's open files that are the given terminal device.
std::vector<std::string> openFdsOf(const std::string& device) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == device) out.push_back(e.path().filename().string() + " -> " + target.string());
  }
  return out;
}

// The simulator behind a link named like a USB adapter, reset through the modem lines that the port
// wrapper forwards; faults strike once: the reset that starts the next attempt clears them, and a
// hung-up line comes back as a fresh one.
struct Bench {
  TempDir dir;
  Bytes firmware;
  std::string file;
  std::unique_ptr<devsim::Simulator> sim;
  // Threads are counted around each attempt, unless other cases run beside this one; then the test
  // counts them around the whole group.
  bool countThreads = true;
  std::size_t threadsBefore = 0;

  // Without the modem lines (a client that cannot use the wrapper) an input flush stands for the reset.
  std::string modem;

  explicit Bench(devsim::Faults faults, std::size_t size = FirmwareSize, bool alone = true,
                 const std::string& name = ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                 bool modemLines = true)
      : dir(name), firmware(randomFirmware(size)), countThreads(alone) {
    file = dir.File("firmware.bin");
    writeFile(file, firmware);
    devsim::Options opt;
    opt.faults = std::move(faults);
    opt.faults.once = true;
    opt.linkPath = dir.File("ttyUSB0");
    opt.replug = true;
    if (modemLines) modem = opt.modemPath = dir.File("modem");
    auto s = devsim::Simulator::Start(opt);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) sim = std::move(*s);
    threadsBefore = threadCount();
  }

  std::string Port() const { return sim->PortPath(); }

  // Runs one attempt and checks what every attempt must leave behind: no open file on the line, the
  // simulator seeing the host close it (unless the line hung up under it), no thread of its own.
  Attempt Run(int attempt, const FrameLoop& loop = {}) {
    const auto pty = sim->PtyPath();
    const auto before = sim->GetStats();
    FrameLoop withLines = loop;
    if (!modem.empty()) withLines.openPort = e2e::ModemOpener(modem);
    Attempt a = e2e::Upload(Port(), file, attempt, withLines);
    EXPECT_EQ(openFdsOf(pty), std::vector<std::string>{}) << "the port is still open";
    // A line that hung up under the port comes back as a fresh one a moment later (a replug); the
    // simulator sees no close of the old one then. Wait for either, since the replug may lag.
    EXPECT_TRUE(PollUntil([&] {
      const auto now = sim->GetStats();
      return now.hostCloses > before.hostCloses || now.replugs > before.replugs;
    })) << "the simulator never saw the port closed";
    if (countThreads) {
      EXPECT_TRUE(PollUntil([&] { return threadCount() == threadsBefore; }))
          << threadCount() << " threads, " << threadsBefore << " before the attempt";
    }
    return a;
  }

  // The next attempt, numbered 2, flashes the image and reports every step.
  void ExpectRetrySucceeds() {
    SCOPED_TRACE("the following attempt");
    auto a = Run(2);
    ASSERT_TRUE(a.result) << a.Error();
    ExpectFlashed(a, " (retry 2)");
  }

  void ExpectFlashed(const Attempt& a, const std::string& suffix = "") {
    const auto flash = sim->Flash();
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin() + esp32::FLASH_OFFSET)) << "image differs";
    const auto blocks = static_cast<int>(esp32::flashBlockCount(static_cast<std::uint32_t>(firmware.size())));
    EXPECT_EQ(a.Progresses(), blocks);
    EXPECT_EQ(a.messages.size(), 18u + static_cast<std::size_t>(blocks));
    EXPECT_EQ(a.redraws, static_cast<int>(a.messages.size()));
    ASSERT_GE(a.Statuses().size(), 3u);
    EXPECT_EQ(a.Statuses()[a.Statuses().size() - 3], "✓ Reset ESP32 - upload complete!" + suffix);
    // The receiver was heard starting what was written.
    EXPECT_EQ(a.Statuses().back(), "✓ Receiver started quennick-receiver 1.0.0" + suffix);
    // The hard reset at the end really happened: the lines started the firmware.
    if (!modem.empty()) {
      // The chip leaves reset a few milliseconds after EN is let go.
      EXPECT_TRUE(PollUntil([&] { return sim->GetStats().inFirmware; })) << "the chip was not reset into its firmware";
    }
  }
};

// ---------------------------------------------------------------------------------------------------
// The table.

struct FaultCase {
  std::string name;
  devsim::Faults faults;
  std::string error;       // the whole chain; empty when the attempt succeeds despite the fault
  std::string lastStatus;  // for a failure: the announcement of the step that failed
  int progress = 0;        // blocks reported before the failure
  int syncRequests = 0;    // when not 0: the SYNC requests the device heard
};

// Cases that spend their time waiting run side by side, each against its own simulator.
struct FaultGroup {
  std::string name;
  std::vector<FaultCase> cases;
};

void PrintTo(const FaultGroup& g, std::ostream* os) { *os << g.name; }

std::string hex2(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

devsim::Faults noAnswerAt(std::uint8_t op) {
  devsim::Faults f;
  f.stopAtCommand = op;
  return f;
}

devsim::Faults answerDelayed(std::uint8_t op, std::chrono::milliseconds d) {
  devsim::Faults f;
  f.delayCommand = op;
  f.delay = d;
  return f;
}

devsim::Faults junkBeforeBlock(std::uint32_t block, Bytes junk) {
  devsim::Faults f;
  f.junkBlock = block;
  f.junk = std::move(junk);
  return f;
}

// The deadline of a response read is tested before each port read, and a read that has begun is not
// cut short, so an answer is still taken up to one port read timeout after the nominal limit. "Just
// inside" is 250 ms before the limit, "just outside" 250 ms past that grace.
constexpr auto Margin = 250ms;
constexpr auto Grace = esp32::PORT_READ_TIMEOUT;

std::vector<FaultGroup> faultGroups() {
  using devsim::Faults;
  std::vector<FaultGroup> groups;
  auto alone = [&](FaultCase c) { groups.push_back({c.name, {std::move(c)}}); };

  // Each timeout at its cheapest command, with no answer at all beside it. FLASH_BEGIN waits 30 s
  // per million bytes (at least 20 s), and 10 s more.
  const auto flashBegin = std::chrono::duration_cast<std::chrono::milliseconds>(esp32::flashBeginTimeout(FirmwareSize));
  groups.push_back(
      {"FlashBeginTimeout",
       {{"FlashBeginAnswerJustInside", answerDelayed(0x02, flashBegin - Margin), "", "", 0},
        {"FlashBeginAnswerJustOutside", answerDelayed(0x02, flashBegin + Grace + Margin),
         std::string("flash begin failed: ") + NoData, ErasingLine, 0},
        {"NoAnswerAtFlashBegin", noAnswerAt(0x02), std::string("flash begin failed: ") + NoData, ErasingLine, 0}}});
  alone({"NoAnswerAtSync", noAnswerAt(0x08),
         std::string("failed to connect to bootloader: failed to connect after 7 attempts: ") + NoData,
         "Connecting to bootloader...", 0});
  // The first SYNC after a reset only lets the ROM measure the speed; the delay holds the second
  // one's answer. One that misses its 500 ms is taken by the next synchronisation attempt: the
  // device was asked three times, and the upload goes on.
  groups.push_back({"SyncTimeout",
                    {{"SyncAnswerJustInside", answerDelayed(0x08, 500ms - Margin), "", "", 0, 2},
                     {"SyncAnswerJustOutside", answerDelayed(0x08, 500ms + Margin), "", "", 0, 3}}});
  // The 3 s of every other command, at SPI_ATTACH.
  const std::string spiFailed = "failed to configure SPI flash: failed to attach SPI flash: ";
  groups.push_back({"DefaultTimeout",
                    {{"SpiAttachAnswerJustInside", answerDelayed(0x0D, 3'000ms - Margin), "", "", 0},
                     {"SpiAttachAnswerJustOutside", answerDelayed(0x0D, 3'000ms + Grace + Margin), spiFailed + NoData,
                      "Configuring SPI flash...", 0},
                     {"NoAnswerAtSpiAttach", noAnswerAt(0x0D), spiFailed + NoData, "Configuring SPI flash...", 0}}});
  {
    Faults firstBlock;
    firstBlock.stopAtBlock = 0;
    groups.push_back(
        {"NoAnswerAtTheOtherCommands",
         {{"NoAnswerAtChangeBaudrate", noAnswerAt(0x0F),
           std::string("failed to change baud rate: failed to send baud rate change command: ") + NoData,
           "Changing baud rate to 460800...", 0},
          {"NoAnswerAtFlashData", firstBlock, std::string("failed to write block 0: ") + NoData, ErasedLine, 0},
          {"NoAnswerAtFlashEnd", noAnswerAt(0x04), std::string("flash finish failed: ") + NoData,
           "Finishing flash operation...", Blocks}}});
  }

  // The chip's identification right after the connection: a READ_REG unanswered or refused is named,
  // and nothing further is asked of the device.
  {
    Faults refused;
    refused.failCommand = esp32::ESP_READ_REG;
    refused.error = 0x05;
    groups.push_back(
        {"IdentifyChip",
         {{"NoAnswerAtReadReg", noAnswerAt(esp32::ESP_READ_REG), std::string("failed to identify chip: ") + NoData,
           "✓ Connected to bootloader", 0},
          {"RomErrorAtReadReg", refused, "failed to identify chip: command failed: status=0x01, error=0x05",
           "✓ Connected to bootloader", 0}}});
  }

  // Every error code of the ROM at each place where a write can fail.
  struct Place {
    const char* name;
    std::optional<std::uint8_t> command;
    std::optional<std::uint32_t> block;
    std::string wrap, lastStatus;
    int progress;
  };
  const Place places[] = {
      {"FlashBegin", 0x02, {}, "flash begin failed: ", ErasingLine, 0},
      {"Block0", {}, 0, "failed to write block 0: ", ErasedLine, 0},
      {"Block5", {}, 5, "failed to write block 5: ", ErasedLine, 5},
      {"FlashEnd", 0x04, {}, "flash finish failed: ", "Finishing flash operation...", Blocks},
  };
  for (const auto& p : places) {
    FaultGroup g{std::string("RomErrorsAt") + p.name, {}};
    for (int code = 0x05; code <= 0x0B; ++code) {
      Faults f;
      f.failCommand = p.command;
      f.failBlock = p.block;
      f.error = static_cast<std::uint8_t>(code);
      g.cases.push_back({"Error0x" + hex2(code) + "At" + p.name, f,
                         p.wrap + "command failed: status=0x01, error=0x" + hex2(code), p.lastStatus, p.progress});
    }
    groups.push_back(std::move(g));
  }

  // The verification after the last block: the device's MD5 of what it wrote (its timeout grows with
  // the image: 8 s per million bytes).
  {
    const std::string verify = "failed to verify flash: ";
    Faults readError;
    readError.failCommand = esp32::ESP_SPI_FLASH_MD5;
    readError.error = 0x09;
    Faults shortAnswer;
    shortAnswer.shortCommand = esp32::ESP_SPI_FLASH_MD5;
    // Block 7 written with the same bit of two bytes flipped: the checksum matched, the ROM said
    // success, and only the MD5 tells.
    Faults corrupted;
    corrupted.corruptBlock = 7;
    Bytes wrong = randomFirmware(FirmwareSize);
    wrong[7 * 1024 + 512] ^= 0x10;
    wrong[7 * 1024 + 513] ^= 0x10;
    groups.push_back(
        {"VerifyFlash",
         {{"NoAnswerAtSpiFlashMd5", noAnswerAt(esp32::ESP_SPI_FLASH_MD5), verify + NoData, "Verifying flash...",
           Blocks},
          {"RomErrorAtSpiFlashMd5", readError, verify + "command failed: status=0x01, error=0x09", "Verifying flash...",
           Blocks},
          {"ShortAnswerAtSpiFlashMd5", shortAnswer,
           verify + "unexpected MD5 answer: 16 bytes where 32 hex digits belong", "Verifying flash...", Blocks},
          {"CorruptedBlockPassedItsChecksum", corrupted,
           verify + "device MD5 " + firmware::Md5Hex(wrong) + " does not match file MD5 " +
               firmware::Md5Hex(randomFirmware(FirmwareSize)),
           "Verifying flash...", Blocks}}});
  }

  // The line.
  {
    Faults f;
    f.hangupAtBlock = 5;
    alone({"LineHungUpMidWrite", f, "failed to write block 5: failed to read response: Port has been closed",
           ErasedLine, 5});
  }
  {
    Faults f;
    f.noise = true;
    alone({"NoiseBetweenFrames", f, "", "", 0});
  }
  // A broken escape outside any frame is noise like any other; after a stray delimiter it spoils the
  // read of the answer that follows.
  alone({"BrokenEscapeBetweenFrames", junkBeforeBlock(5, {0xDB, 0x05}), "", "", 0});
  alone({"TornFrameBeforeAnAnswer", junkBeforeBlock(5, {0xC0, 0xDB, 0x05}),
         "failed to write block 5: failed to read response: invalid SLIP escape sequence: 0x05", ErasedLine, 5});
  return groups;
}

void runCase(const FaultCase& c, bool alone) {
  SCOPED_TRACE(c.name);
  Bench bench(c.faults, FirmwareSize, alone, c.name);
  ASSERT_TRUE(bench.sim);

  auto first = bench.Run(1);
  if (c.error.empty()) {
    ASSERT_TRUE(first.result) << first.Error();
    bench.ExpectFlashed(first);
  } else {
    ASSERT_FALSE(first.result);
    EXPECT_EQ(first.result.error().Text(), c.error);
    ASSERT_FALSE(first.Statuses().empty());
    EXPECT_EQ(first.Statuses().back(), c.lastStatus);
    EXPECT_EQ(first.Progresses(), c.progress);
  }
  if (c.syncRequests) {
    EXPECT_EQ(bench.sim->GetStats().syncRequests, c.syncRequests);
  }

  bench.ExpectRetrySucceeds();
}

class FaultMatrix : public ::testing::TestWithParam<FaultGroup> {};

TEST_P(FaultMatrix, EndsCleanlyAndTheNextAttemptFlashes) {
  const auto& g = GetParam();
  // A runtime may start a helper thread of its own with the first thread of the process
  // (ThreadSanitizer does); let that happen before counting.
  pid_t helper = 0;
  std::thread([&helper] { helper = ::gettid(); }).join();
  // join() returns as the thread ends, a moment before it leaves /proc/self/task: count once it has.
  ASSERT_TRUE(PollUntil([&] { return !fs::exists("/proc/self/task/" + std::to_string(helper)); }));
  const auto threadsAtStart = threadCount();
  if (g.cases.size() == 1) {
    runCase(g.cases.front(), true);
  } else {
    std::vector<std::thread> lanes;
    for (const auto& c : g.cases) lanes.emplace_back([&c] { runCase(c, false); });
    for (auto& t : lanes) t.join();
  }
  EXPECT_TRUE(PollUntil([&] { return threadCount() == threadsAtStart; }))
      << threadCount() << " threads, " << threadsAtStart << " before the cases";
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(faultGroups()),
                         [](const ::testing::TestParamInfo<FaultGroup>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------------
// Faults outside the line.

// The firmware file was chosen, then deleted before the driver read it.
TEST(FaultMatrixFile, FirmwareDeletedAfterItWasChosen) {
  Bench bench({});
  ASSERT_TRUE(bench.sim);
  FrameLoop loop;
  loop.onMessage = [&](const core::UploadMessage& m) {
    if (m.Status == "Connecting to bootloader...") fs::remove(bench.file);
  };
  auto first = bench.Run(1, loop);
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().Text(),
            "failed to read firmware file: open " + bench.file + ": no such file or directory");
  EXPECT_EQ(first.Statuses().back(), "Reading firmware file...");
  EXPECT_EQ(first.Progresses(), 0);

  writeFile(bench.file, bench.firmware);  // chosen again
  bench.ExpectRetrySucceeds();
}

// The firmware file was chosen, then damaged (one bit flipped) before the driver read it: the bytes
// read are judged as the receiver's bootloader would, and nothing is erased for them.
TEST(FaultMatrixFile, FirmwareDamagedAfterItWasChosen) {
  Bench bench({});
  ASSERT_TRUE(bench.sim);
  FrameLoop loop;
  loop.onMessage = [&](const core::UploadMessage& m) {
    if (m.Status != "Connecting to bootloader...") return;
    Bytes damaged = bench.firmware;
    damaged[300000] ^= 0x20;
    writeFile(bench.file, damaged);
  };
  auto first = bench.Run(1, loop);
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().Text(),
            "failed to read firmware file: firmware image is damaged (checksum does not match)");
  EXPECT_EQ(first.Statuses().back(), "Reading firmware file...");
  EXPECT_EQ(bench.sim->GetStats().flashBegins, 0);  // nothing erased

  writeFile(bench.file, bench.firmware);  // chosen again
  bench.ExpectRetrySucceeds();
}

// The window stops taking messages for longer than any response timeout but the erase's: the upload
// waits on the full queue without a request to the device, then goes on, and every message arrives.
TEST(FaultMatrixQueue, StalledFrameLoopHoldsTheUploadAndLosesNothing) {
  Bench bench({});  // 820 blocks: more messages than the queue holds
  ASSERT_TRUE(bench.sim);
  constexpr auto Hold = 3500ms;

  enum { Running, WaitingForFull, Holding, Resumed } phase = Running;
  std::size_t taken = 0, sizeAtEnd = 0;
  // The worker may finish the block it was writing when the queue filled; after that, nothing.
  int requestsWhenFull = -1, requestsSettled = -1, requestsAtEnd = -1;
  SteadyClock::time_point fullAt{}, stallDeadline{};
  FrameLoop loop;
  loop.onMessage = [&](const core::UploadMessage&) {
    if (++taken == 1) {
      phase = WaitingForFull;
      stallDeadline = SteadyClock::now() + 30s;
    }
  };
  loop.stalled = [&](const core::UploadQueue& q) {
    switch (phase) {
      case Running:
      case Resumed:
        return false;
      case WaitingForFull:
        if (q.Size() == q.Capacity()) {
          phase = Holding;
          fullAt = SteadyClock::now();
          requestsWhenFull = bench.sim->GetStats().requests;
        } else if (SteadyClock::now() > stallDeadline) {
          phase = Resumed;  // never filled: the checks below say so
          return false;
        }
        return true;
      case Holding:
        if (requestsSettled == -1 && SteadyClock::now() - fullAt >= 500ms)
          requestsSettled = bench.sim->GetStats().requests;
        if (SteadyClock::now() - fullAt < Hold) return true;
        requestsAtEnd = bench.sim->GetStats().requests;
        sizeAtEnd = q.Size();
        phase = Resumed;
        return false;
    }
    return false;
  };
  auto first = bench.Run(1, loop);
  ASSERT_TRUE(first.result) << first.Error();
  ASSERT_NE(requestsWhenFull, -1) << "the queue never filled";
  EXPECT_LE(requestsSettled - requestsWhenFull, 1);
  EXPECT_EQ(requestsAtEnd, requestsSettled) << "the upload went on while the queue was full";
  EXPECT_EQ(sizeAtEnd, core::UploadQueueCapacity);

  // Every message, in order.
  ASSERT_NO_FATAL_FAILURE(e2e::ExpectStatusesThenProgress(first, FirmwareSize, Blocks));
  EXPECT_EQ(first.Statuses().back(), "✓ Receiver started quennick-receiver 1.0.0");
  bench.ExpectFlashed(first);

  bench.ExpectRetrySucceeds();
}

// Another program holds the port. Exclusive use does not hold root back, so the attempt is made from
// an ordinary user's process; so is the attempt once the port is free again.
TEST(FaultMatrixPort, BusyPortHeldByAnotherProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The attempt runs in a child as another user, on the plain port: an input flush is the reset.
  Bench bench({}, FirmwareSize, true, "BusyPortHeldByAnotherProgram", false);
  ASSERT_TRUE(bench.sim);
  ::chmod(bench.sim->PtyPath().c_str(), 0666);

  // The attempt in a child that became `nobody`; it reports its outcome and message count.
  auto attemptAsNobody = [&](int attempt) {
    const auto child = test_support::RunAsNobody([&] {
      // Room for every message: nobody takes them while the upload runs.
      auto chan = std::make_shared<core::UploadQueue>(1000);
      auto r = esp32::UploadSingleFile(bench.Port(), bench.file, chan, attempt, nullptr);
      return (r ? std::string("ok") : r.error().Text()) + "|" + std::to_string(chan->Size());
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "child status " << child.status;
    return child.output;
  };

  auto holder = serial::Open(bench.Port(), esp32::ROM_BAUD);
  ASSERT_TRUE(holder) << holder.error().Text();
  EXPECT_EQ(attemptAsNobody(1), "failed to open serial port: Serial port busy|0");  // no message at all
  EXPECT_EQ(bench.sim->GetStats().resets, 0);                                       // the device was never touched
  ASSERT_TRUE((*holder)->Close());
  holder->reset();
  EXPECT_EQ(openFdsOf(bench.sim->PtyPath()), std::vector<std::string>{});
  EXPECT_TRUE(PollUntil([&] { return threadCount() == bench.threadsBefore; }));

  EXPECT_EQ(attemptAsNobody(2), "ok|838");  // 18 statuses and progress messages for 820 blocks
  const auto flash = bench.sim->Flash();
  EXPECT_TRUE(std::equal(bench.firmware.begin(), bench.firmware.end(), flash.begin() + esp32::FLASH_OFFSET));
  EXPECT_EQ(bench.sim->GetStats().flashEnds, 1);
}

}  // namespace
}  // namespace quennick::faults
