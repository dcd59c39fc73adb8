// The upload page with the real driver against the device simulator on a pseudo-terminal: the whole
// road from the automatic start to the completion screen, a failure the ROM reports, and "Retry".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/version_change.h"
#include "devsim.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "firmware_image.h"
#include "page_fixture.h"
#include "pages/file_selection.h"
#include "real_starts.h"
#include "records/journal.h"

namespace quennick::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

class UploadPageE2E : public UploadPageTest {
 protected:
  UploadPageE2E() {
    dir_ = std::filesystem::temp_directory_path() / ("quennick-upload-page-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The station's record journal in the test's folder.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // An application image the receiver would start, frame delimiters and escapes among its bytes; the
    // smallest size the limits take: 820 blocks.
    firmware_ = test_support::MakeFirmwareImage({.size = 838'860, .seed = 5});
    state.FirmwarePath = (dir_ / "firmware.bin").string();
    std::ofstream(state.FirmwarePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(firmware_.data()), std::streamsize(firmware_.size()));
  }
  ~UploadPageE2E() override { std::filesystem::remove_all(dir_); }

  void StartSimulator(const devsim::Options& options = {}) {
    auto sim = devsim::Simulator::Start(options);
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    state.SelectedPort = sim_->PortPath();
  }

  Bytes FlashImage() const {
    const auto flash = sim_->Flash();
    return Bytes(flash.begin() + 0x10000, flash.begin() + 0x10000 + std::ptrdiff_t(firmware_.size()));
  }

  std::filesystem::path dir_;
  Bytes firmware_;
  std::unique_ptr<devsim::Simulator> sim_;
};

TEST_F(UploadPageE2E, UploadReachesTheCompletionScreen) {
  StartSimulator();
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }))
      << "the upload did not end";
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  EXPECT_EQ(state.CurrentScreen, app::ScreenCompletion);
  EXPECT_TRUE(h.HasText("Upload Complete!"));
  EXPECT_TRUE(h.HasText("100%"));
  EXPECT_EQ(state.UploadStatus, "Writing block 820/820");
  EXPECT_EQ(state.UploadLogs,
            (std::vector<std::string>{
                "✓ Connected to bootloader", "✓ Changed baud rate to 460800", "✓ Configured SPI flash",
                "✓ Read firmware file - 838860 bytes (quennick-receiver 1.0.0 · built Dec 15 2026 14:00)",
                "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)",
                "✓ Verified flash - MD5 " + firmware::Md5Hex(firmware_), "✓ Wrote 820 blocks successfully",
                "✓ Reset ESP32 - upload complete!", "✓ Receiver started quennick-receiver 1.0.0"}));
  EXPECT_EQ(FlashImage(), firmware_);
  EXPECT_EQ(page->attemptCount, 1);
  // What "Copy details" tells, from the attempt itself: the bytes it read, the receiver, its start.
  ASSERT_TRUE(state.LastAttempt);
  const app::AttemptFacts& f = *state.LastAttempt;
  EXPECT_EQ(f.port, state.SelectedPort);
  EXPECT_EQ(f.file, "firmware.bin");
  EXPECT_EQ(f.sha256, firmware::Sha256Hex(firmware_));
  EXPECT_EQ(f.project, "quennick-receiver");
  EXPECT_EQ(f.version, "1.0.0");
  EXPECT_EQ(f.chip, "ESP32");
  EXPECT_EQ(f.mac.size(), 17u) << f.mac;
  EXPECT_EQ(f.after, "quennick-receiver 1.0.0");
}

// A receiver holding 2.3.0, written with 2.4.1: the log names what it ran before "Connecting...", the
// completion screen names the change, and the record keeps what it ran.
TEST_F(UploadPageE2E, TheReceiverIsNamedBeforeAndAfter) {
  firmware_ = test_support::MakeFirmwareImage({.size = 838'860, .version = "2.4.1", .seed = 5});
  std::ofstream(state.FirmwarePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(firmware_.data()), std::streamsize(firmware_.size()));
  const char* saved = std::getenv("QUENNICK_BEFORE_WAIT");
  const std::string restore = saved ? saved : "";
  ::setenv("QUENNICK_BEFORE_WAIT", "1.5", 1);
  devsim::Options options;
  options.application = test_support::MakeFirmwareImage({.size = 838'860, .version = "2.3.0", .seed = 6});
  StartSimulator(options);
  const bool ended = FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; });
  ::setenv("QUENNICK_BEFORE_WAIT", restore.c_str(), 1);
  ASSERT_TRUE(ended) << "the upload did not end";
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  ASSERT_GE(state.UploadLogs.size(), 2u);
  EXPECT_EQ(state.UploadLogs[0], "Receiver runs quennick-receiver 2.3.0");
  EXPECT_EQ(state.UploadLogs[1], "✓ Connected to bootloader");
  ASSERT_TRUE(state.LastAttempt);
  EXPECT_EQ(state.LastAttempt->before, "quennick-receiver 2.3.0");
  EXPECT_EQ(app::VersionChange(state.LastAttempt->receiver), "quennick-receiver 2.3.0 → 2.4.1");
  auto rows = records::Journal::Open(records::DefaultJournalPath());
  ASSERT_TRUE(rows) << rows.error().Text();
  auto history = rows->History({});
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].beforeProject, "quennick-receiver");
  EXPECT_EQ((*history)[0].beforeVersion, "2.3.0");
  EXPECT_EQ((*history)[0].firmwareVersion, "2.4.1");
}

// A folder named with a character beyond U+FFFF (U+1F4C1): the path the configuration screen keeps
// after an edit is the one the upload opens, and the image it names is flashed.
TEST_F(UploadPageE2E, PathUnderAFolderNamedWithAnEmojiIsFlashed) {
  const auto folder = dir_ / "\xF0\x9F\x93\x81 receiver";
  std::filesystem::create_directories(folder);
  const auto moved = folder / "firmware.bin";
  std::filesystem::rename(state.FirmwarePath, moved);
  state.FirmwarePath = moved.string();
  StartSimulator();
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }));
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  EXPECT_EQ(FlashImage(), firmware_);
}

// Exclusive for root too: while another upload (as quennick-flash makes it) holds the port, the
// wizard's attempt is refused with "Serial port busy" and the advice, and the other upload completes
// untouched; once it is done, "Retry" flashes.
TEST_F(UploadPageE2E, APortInUseByAnotherUploadIsBusyEvenForRoot) {
  devsim::Options slow;
  slow.faults.delayBlock = 40;
  slow.faults.delay = std::chrono::milliseconds(2000);  // well inside the 3 s the upload waits for an answer
  slow.faults.once = true;
  StartSimulator(slow);
  core::Status other;
  std::thread holder([&] {
    auto chan = std::make_shared<core::UploadQueue>(2000);
    other = esp32::UploadSingleFile(sim_->PortPath(), state.FirmwarePath, chan, 1, nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim_->GetStats().blocksWritten < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(sim_->GetStats().blocksWritten, 40);

  ASSERT_TRUE(UntilSettled());
  ASSERT_TRUE(state.UploadError);
  EXPECT_EQ(state.UploadLogs,
            (std::vector<std::string>{"✗ Error: failed to open serial port: Serial port busy",
                                      "→ Another program is using the port: close it, then press Retry"}));
  holder.join();
  EXPECT_TRUE(other) << other.error().Text();
  EXPECT_EQ(FlashImage(), firmware_);
  EXPECT_EQ(sim_->GetStats().resets, 1);

  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }));
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  EXPECT_EQ(FlashImage(), firmware_);
}

TEST_F(UploadPageE2E, RomErrorAtABlockThenRetrySucceeds) {
  devsim::Options options;
  options.faults.failBlock = 7;
  options.faults.error = devsim::ERR_FLASH_WRITE;
  options.faults.once = true;  // the retry's reset clears the fault
  StartSimulator(options);

  ASSERT_TRUE(UntilSettled());
  ASSERT_TRUE(state.UploadError);
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
  EXPECT_TRUE(h.HasText("Upload Failed"));
  EXPECT_TRUE(h.HasText("< Back"));
  EXPECT_TRUE(h.HasText("Retry"));
  ASSERT_GE(state.UploadLogs.size(), 2u);
  EXPECT_EQ(state.UploadLogs.end()[-2], "✗ Error: failed to write block 7: command failed: status=0x01, error=0x08");
  EXPECT_EQ(state.UploadLogs.back(),
            "→ The receiver's loader reported error 0x08: a flash write error (the block read back differed from what "
            "was sent). The receiver's flash or its power is at fault, not the cable: plug it into a port of the "
            "computer itself (no hub), then press Retry");
  // The bar and the block line show how far the attempt came: blocks 0 to 6 were written.
  EXPECT_EQ(state.UploadStatus, "Writing block 7/820");
  EXPECT_TRUE(h.HasText("Writing block 7/820"));
  EXPECT_TRUE(h.HasText("1%"));

  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }));
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  EXPECT_EQ(page->attemptCount, 2);
  EXPECT_EQ(state.UploadLogs.size(), 9u);
  for (const auto& line : state.UploadLogs) {
    SCOPED_TRACE(line);
    // The erase lines come from the flash layer, which adds no suffix.
    EXPECT_EQ(line.ends_with(" (retry 2)"), !line.starts_with("✓ Erased flash region"));
  }
  EXPECT_EQ(FlashImage(), firmware_);
  EXPECT_EQ(sim_->GetStats().resets, 2);

  // Each attempt left its row in the station's journal, the newest first.
  auto journal = records::Journal::Open(records::DefaultJournalPath());
  ASSERT_TRUE(journal) << journal.error().Text();
  const auto rows = journal->History({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& [second, first] = std::tie((*rows)[0], (*rows)[1]);
  EXPECT_EQ(first.attempt, 1);
  EXPECT_EQ(first.result, "failed");
  EXPECT_EQ(first.error, "failed to write block 7: command failed: status=0x01, error=0x08");
  EXPECT_EQ(first.startVerdict, std::nullopt);  // it failed before the restart
  EXPECT_EQ(second.attempt, 2);
  EXPECT_EQ(second.result, "flashed");
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_EQ(second.startVerdict, "started");
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->program, "quennick-uploader");
    EXPECT_EQ(r->port, sim_->PortPath());
    EXPECT_EQ(r->mac, "24:0a:c4:5e:71:9b");
    EXPECT_EQ(r->fileMd5, firmware::Md5Hex(firmware_));
    EXPECT_EQ(r->bytes, 838'860);
  }
}

// The window closed in the middle of an upload: the upload is stopped at once (its port closed, the
// exclusive hold given back), and its row is written "interrupted" before the program leaves.
TEST_F(UploadPageE2E, ClosingTheWindowMidUploadWritesTheRowInterrupted) {
  devsim::Options slow;
  slow.line.enabled = true;  // a real line's pace: some seconds per image
  slow.line.sectorEraseMs = 1;
  StartSimulator(slow);
  ASSERT_TRUE(FramesUntil([&] { return sim_->GetStats().blocksWritten > 10; }));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(pages::StopUploadForClose(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));

  auto journal = records::Journal::Open(records::DefaultJournalPath());
  ASSERT_TRUE(journal) << journal.error().Text();
  const auto rows = journal->History({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].result, "interrupted");
  EXPECT_TRUE((*rows)[0].error.value_or("").ends_with("interrupted")) << (*rows)[0].error.value_or("");
  EXPECT_LT(sim_->GetStats().blocksWritten, 820);
  const int fd = ::open(sim_->PtyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = -1;
  ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ::close(fd);
  // No upload under way: nothing to wait for.
  EXPECT_TRUE(pages::StopUploadForClose(std::chrono::seconds(3)));
}

// A verified image whose firmware crashes as it starts is no completed upload: the receiver's own
// line and the advice are in the log, with "Retry". A firmware that starts then completes it, its
// start in the log.
TEST_F(UploadPageE2E, FirmwareThatCrashesAtStartFailsThenAGoodStartCompletes) {
  test_support::RealStarts realStarts;  // the crash comes within the second after the block
  devsim::Options options;
  options.start.kind = devsim::StartCase::PanicLoop;
  StartSimulator(options);

  ASSERT_TRUE(UntilSettled());
  ASSERT_TRUE(state.UploadError);
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
  EXPECT_TRUE(h.HasText("Upload Failed"));
  EXPECT_FALSE(h.HasText("Upload Complete!"));
  EXPECT_TRUE(h.HasText("Retry"));
  ASSERT_GE(state.UploadLogs.size(), 4u);
  EXPECT_EQ(state.UploadLogs.end()[-4], "✓ Reset ESP32 - upload complete!");
  EXPECT_EQ(state.UploadLogs.end()[-3], "Waiting for the receiver to start...");
  EXPECT_EQ(state.UploadLogs.end()[-2],
            "✗ Error: the receiver did not start the firmware: Guru Meditation Error: Core  0 panic'ed "
            "(LoadProhibited). Exception was unhandled.");
  EXPECT_EQ(state.UploadLogs.back(), "→ The firmware crashes as it starts: flash the previous version");
  EXPECT_EQ(FlashImage(), firmware_) << "the image itself was written and verified";

  sim_->SetStart({});
  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }));
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  ASSERT_GE(state.UploadLogs.size(), 2u);
  EXPECT_EQ(state.UploadLogs.end()[-2], "✓ Reset ESP32 - upload complete! (retry 2)");
  EXPECT_EQ(state.UploadLogs.back(), "✓ Receiver started quennick-receiver 1.0.0 (retry 2)");
}

// A block spoiled on the line passes its checksum and the ROM says success; the device's MD5 shows
// it. The bar stays full, the failure offers "Retry", and the retry flashes the image.
TEST_F(UploadPageE2E, CorruptedBlockFailsVerificationThenRetryFlashes) {
  devsim::Options options;
  options.faults.corruptBlock = 7;
  options.faults.once = true;
  StartSimulator(options);

  ASSERT_TRUE(UntilSettled());
  ASSERT_TRUE(state.UploadError);
  ASSERT_GE(state.UploadLogs.size(), 3u);
  EXPECT_EQ(state.UploadLogs.end()[-3], "Verifying flash...");
  EXPECT_EQ(state.UploadLogs.back(), "→ Use another USB cable or another USB port, then press Retry");
  const std::string& last = state.UploadLogs.end()[-2];
  EXPECT_TRUE(last.starts_with("✗ Error: failed to verify flash: device MD5 ")) << last;
  EXPECT_TRUE(last.ends_with(" does not match file MD5 " + firmware::Md5Hex(firmware_))) << last;
  EXPECT_TRUE(h.HasText("Upload Failed"));
  EXPECT_TRUE(h.HasText("Retry"));
  EXPECT_EQ(state.UploadStatus, "Writing block 820/820");
  EXPECT_TRUE(h.HasText("100%"));
  EXPECT_NE(FlashImage(), firmware_);

  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }));
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  EXPECT_EQ(FlashImage(), firmware_);
  EXPECT_NE(std::find(state.UploadLogs.begin(), state.UploadLogs.end(),
                      "✓ Verified flash - MD5 " + firmware::Md5Hex(firmware_) + " (retry 2)"),
            state.UploadLogs.end());
}

// The file was judged valid, then cut before the upload read it: the attempt ends before the erase with
// the size verdict's words, the device's flash untouched; "Retry" after the file is restored flashes it.
TEST_F(UploadPageE2E, FileCutAfterItWasJudgedIsNeverFlashed) {
  StartSimulator();
  pages::validateFile(state);
  ASSERT_TRUE(state.FileValid) << state.ValidationMsg;
  std::filesystem::resize_file(state.FirmwarePath, 100);

  ASSERT_TRUE(UntilSettled());
  ASSERT_TRUE(state.UploadError);
  EXPECT_EQ(state.UploadError->Text(), "failed to read firmware file: file too small: 0.00 MB (min: 0.8 MB)");
  EXPECT_EQ(state.UploadLogs.back(), "✗ Error: failed to read firmware file: file too small: 0.00 MB (min: 0.8 MB)");
  EXPECT_TRUE(h.HasText("Retry"));
  EXPECT_EQ(sim_->GetStats().flashBegins, 0);  // nothing erased
  EXPECT_EQ(sim_->GetStats().blocksWritten, 0);

  std::ofstream(state.FirmwarePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(firmware_.data()), std::streamsize(firmware_.size()));
  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }));
  ASSERT_FALSE(state.UploadError) << state.UploadError->Text();
  EXPECT_EQ(FlashImage(), firmware_);
}

}  // namespace
}  // namespace quennick::testing
