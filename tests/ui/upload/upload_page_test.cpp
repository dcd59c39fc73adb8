// The upload page with a scripted driver: the automatic start, the message stream turned into the
// log, the bar and the block line, success, failure, "Retry" and "< Back" with their guards.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "page_fixture.h"

namespace quennick::testing {
namespace {

using Lines = std::vector<std::string>;

// The stream of a successful upload of three blocks, retry suffix `sfx`.
std::vector<core::UploadMessage> SuccessStream(const std::string& sfx = "") {
  return {Status("Connecting to bootloader..." + sfx),
          Status("✓ Connected to bootloader" + sfx),
          Status("Changing baud rate to 460800..." + sfx),
          Status("✓ Changed baud rate to 460800" + sfx),
          Status("Configuring SPI flash..." + sfx),
          Status("✓ Configured SPI flash" + sfx),
          Status("Reading firmware file..." + sfx),
          Status("✓ Read firmware file - 3000 bytes" + sfx),
          Status("Erasing flash (0x10000 to 0x10bb8, 3000 bytes)..."),
          Status("✓ Erased flash region (0x10000 to 0x10bb8, 3000 bytes)"),
          Progress(1, 3),
          Progress(2, 3),
          Progress(3, 3),
          Status("Verifying flash..." + sfx),
          Status("✓ Verified flash - MD5 1b2d3f4b5d6f7b8d9fab1c2d3e4f5a6b" + sfx),
          Status("Finishing flash operation..." + sfx),
          Status("✓ Wrote 3 blocks successfully" + sfx),
          Status("Resetting ESP32..." + sfx),
          Status("✓ Reset ESP32 - upload complete!" + sfx)};
}

const Lines SuccessLog = {"✓ Connected to bootloader",
                          "✓ Changed baud rate to 460800",
                          "✓ Configured SPI flash",
                          "✓ Read firmware file - 3000 bytes",
                          "✓ Erased flash region (0x10000 to 0x10bb8, 3000 bytes)",
                          "✓ Verified flash - MD5 1b2d3f4b5d6f7b8d9fab1c2d3e4f5a6b",
                          "✓ Wrote 3 blocks successfully",
                          "✓ Reset ESP32 - upload complete!"};

const char* ConnectError =
    "failed to connect to bootloader: failed to connect after 7 attempts: failed to read response: timeout reading "
    "response (no data received)";

core::Status Failure(const char* text) { return core::Fail(text); }

class UploadPage : public UploadPageTest {
 protected:
  UploadPage() { page->driver = driver->Driver(); }
  ~UploadPage() override { driver->ReleaseAll(); }

  bool ButtonsShown() const { return h.HasText("< Back") && h.HasText("Retry"); }

  std::shared_ptr<ScriptedDriver> driver = ScriptedDriver::Make();
};

TEST_F(UploadPage, SuccessAppliesEveryMessageAndMovesToCompletion) {
  driver->Add({SuccessStream(), {}, /*hold=*/true});
  Frame();
  // The first frame started exactly one attempt, number 1, with the chosen port and file.
  ASSERT_TRUE(FramesUntil([&] { return state.UploadStatus == "Writing block 3/3"; }));
  EXPECT_TRUE(state.Uploading);
  EXPECT_TRUE(h.HasText("Uploading Firmware..."));
  EXPECT_FALSE(ButtonsShown());
  for (int i = 0; i < 5; ++i) Frame();  // later frames start nothing while it runs
  const auto calls = driver->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attempt, 1);
  EXPECT_EQ(calls[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(calls[0].file, "/tmp/firmware.bin");
  EXPECT_EQ(calls[0].window, &win.window);
  EXPECT_EQ(page->attemptCount, 1);

  driver->Release();
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion; }));
  // The frame that applied the final message still draws the upload page, complete.
  EXPECT_TRUE(h.HasText("Upload Complete!"));
  EXPECT_TRUE(h.HasText("100%"));
  EXPECT_FALSE(ButtonsShown());
  EXPECT_TRUE(state.UploadComplete);
  EXPECT_FALSE(state.Uploading);
  EXPECT_FALSE(state.UploadError);
  EXPECT_EQ(state.UploadProgress, 1.0f);
  EXPECT_EQ(state.UploadLogs, SuccessLog);
  // Frames were asked for after every message (the driver), after the final one (the worker), and by
  // the screen change itself (the page), which brings up the completion screen.
  const std::uint64_t expected = SuccessStream().size() + 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (win.Requests() < expected && std::chrono::steady_clock::now() < deadline)
    win.WaitBeyond(win.Requests(), std::chrono::milliseconds(50));
  EXPECT_EQ(win.Requests(), expected);
}

// After a failure "Copy details" stands between "< Back" and "Retry", which keep their corners, and
// puts what a support desk asks for on the clipboard: the facts the worker handed over with its end,
// and the log.
TEST_F(UploadPage, CopyDetailsAfterAFailurePutsTheAttemptOnTheClipboard) {
  Script failing{{Status("Connecting to bootloader..."), Status("✓ Connected to bootloader")},
                 Failure("failed to verify flash: md5 mismatch")};
  failing.facts = {.sha256 = std::string(64, 'a'),
                   .project = "quennick-receiver",
                   .version = "2.4.1",
                   .chip = "ESP32",
                   .mac = "24:0a:c4:5e:71:9b"};
  driver->Add(std::move(failing));
  Frame();
  ASSERT_TRUE(UntilSettled());
  Frame();
  ASSERT_TRUE(h.HasText("Copy details"));
  const auto hit = [&](const void* target) {
    for (const auto& op : h.Ops())
      if (op.kind == ui::OpKind::Hit && op.target == target) return op.rect;
    ADD_FAILURE() << "no target drawn";
    return ui::RectF{};
  };
  const ui::RectF back = hit(&page->backBtn), copy = hit(&page->copyBtn), retry = hit(&page->retryBtn);
  EXPECT_EQ(back.x0, 16);
  EXPECT_EQ(retry.x1, 800 - 16);
  EXPECT_EQ(back.y1, 600 - 16);
  EXPECT_EQ(retry.y1, 600 - 16);
  EXPECT_LT(back.x1, copy.x0);
  EXPECT_LT(copy.x1, retry.x0);
  EXPECT_EQ(copy.y1, 600 - 16);

  ImGui::SetCurrentContext(h.Driver().Imgui());
  ImGui::SetClipboardText("");
  ClickText("Copy details");
  Frame();
  const std::string copied = ImGui::GetClipboardText();
  EXPECT_EQ(copied, app::SupportDetails(state));
  for (const char* part : {"Result: failed: failed to verify flash: md5 mismatch\n", "Port: /dev/ttyUSB0\n",
                           "File: firmware.bin\n", "File version: 2.4.1\n", "Receiver MAC: 24:0a:c4:5e:71:9b\n",
                           "  ✓ Connected to bootloader\n", "  ✗ Error: failed to verify flash: md5 mismatch\n"})
    EXPECT_TRUE(copied.contains(part)) << part << " in\n" << copied;
  EXPECT_TRUE(h.HasText("✓ Details copied"));
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);

  // "Retry": the next attempt's facts are its own, and the button reads as before.
  driver->Add({{Status("Connecting to bootloader...")}, Failure(ConnectError)});
  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return driver->Calls().size() == 2 && !state.Uploading; }));
  Frame();
  EXPECT_TRUE(h.HasText("Copy details"));
  ASSERT_TRUE(state.LastAttempt);
  EXPECT_EQ(state.LastAttempt->mac, "");
}

TEST_F(UploadPage, FailureWhileConnecting) {
  driver->Add({{Status("Connecting to bootloader...")}, Failure(ConnectError)});
  Frame();
  ASSERT_TRUE(UntilSettled());
  EXPECT_EQ(state.UploadLogs, (Lines{"Connecting to bootloader...", std::string("✗ Error: ") + ConnectError}));
  ASSERT_TRUE(state.UploadError);
  EXPECT_EQ(state.UploadError->Text(), ConnectError);
  EXPECT_FALSE(state.UploadComplete);
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
  EXPECT_TRUE(h.HasText("Upload Failed"));
  EXPECT_TRUE(h.HasText("0%"));
  EXPECT_TRUE(ButtonsShown());
  // "< Back" at the left, "Retry" at the right, both 16 dp from the window's bottom edge.
  const auto back = *h.FindText("< Back"), retry = *h.FindText("Retry");
  EXPECT_LT(back.x0, 50);
  EXPECT_GT(retry.x1, 750);
  EXPECT_NEAR(back.y1, 600 - 16 - 10, 2);
  // Nothing more arrives and nothing restarts.
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(driver->Calls().size(), 1u);
}

// After the error line, unchanged, one line that says what to do, chosen by the cause; drawn in the
// log as it stands in it.
TEST_F(UploadPage, TheErrorLineIsFollowedByWhatToDo) {
  using core::Error;
  using core::ErrorKind;
  using core::ErrorStep;
  using core::Wrap;
  struct Case {
    Error error;
    std::string advice;
  };
  const Error noData(ErrorKind::NoData, "timeout reading response (no data received)");
  const auto refused = [](int code) {
    return Error(ErrorKind::RomRefused, code, "command failed: status=0x01, error=0x0" + std::to_string(code));
  };
  const std::vector<Case> cases = {
      {Wrap(ErrorStep::OpenPort, "failed to open serial port", Error(ErrorKind::PermissionDenied, "Permission denied")),
       "→ This user may not use the port: log in at the computer's desktop, or join the dialout group (and log in "
       "again), then press Retry"},
      {Wrap(ErrorStep::OpenPort, "failed to open serial port", Error(ErrorKind::PortBusy, "Serial port busy")),
       "→ Another program is using the port: close it, then press Retry"},
      {Wrap(ErrorStep::WriteBlock, "failed to write block 370",
            Wrap("failed to read response", Error(ErrorKind::PortClosed, "Port has been closed"))),
       "→ Plug the receiver in again and press Retry: its loader lives in ROM, so a half-written receiver can always "
       "be flashed again"},
      {Wrap(ErrorStep::Connect, "failed to connect to bootloader",
            Wrap("failed to connect after 7 attempts", Wrap("failed to read response", noData))),
       "→ Hold BOOT, press and release EN, release BOOT, then press Retry"},
      {Wrap(ErrorStep::VerifyFlash, "failed to verify flash",
            Error(ErrorKind::DigestMismatch,
                  "device MD5 00000000000000000000000000000000 does not match file MD5 "
                  "11111111111111111111111111111111")),
       "→ Use another USB cable or another USB port, then press Retry"},
      {Wrap(ErrorStep::WriteBlock, "failed to write block 5", refused(8)),
       "→ The receiver's loader reported error 0x08: a flash write error (the block read back differed from what was "
       "sent). The receiver's flash or its power is at fault, not the cable: plug it into a port of the computer "
       "itself (no hub), then press Retry"},
      {Wrap(ErrorStep::WriteBlock, "failed to write block 5", refused(7)),
       "→ Use another USB cable or another USB port, then press Retry"},
  };
  for (const auto& c : cases) driver->Add({{Status("Connecting to bootloader...")}, core::Fail(c.error)});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].advice);
    if (i > 0) {
      ASSERT_TRUE(ButtonsShown());
      page->retryBtn.clicks = 1;  // the button ("Retry" may also end a wrapped advice line)
      Frame();
    }
    ASSERT_TRUE(UntilSettled());
    ASSERT_GE(state.UploadLogs.size(), 2u);
    EXPECT_EQ(state.UploadLogs.end()[-2], "✗ Error: " + cases[i].error.Text());
    EXPECT_EQ(state.UploadLogs.back(), cases[i].advice);
    EXPECT_EQ(state.UploadError->Text(), cases[i].error.Text());
    EXPECT_TRUE(page->retryBtn.focused) << "the failure screen focuses its forward button";
    Frame();
    const auto texts = h.Texts();
    EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) { return t.starts_with("→ "); }))
        << "the line is drawn";
  }
}

TEST_F(UploadPage, RetryStartsTheNextAttemptOnTheSameQueue) {
  driver->Add({{Status("Connecting to bootloader...")}, Failure(ConnectError)});
  driver->Add({{Status("Connecting to bootloader... (retry 2)")}, {}, /*hold=*/true});
  Frame();
  ASSERT_TRUE(UntilSettled());
  const auto queue = state.UploadChannel;
  ClickText("Retry");
  Frame();  // the click is handled here: fields cleared, buttons gone, attempt 2 running
  EXPECT_TRUE(state.Uploading);
  EXPECT_FALSE(state.UploadError);
  EXPECT_FALSE(ButtonsShown());
  EXPECT_TRUE(h.HasText("Uploading Firmware..."));
  EXPECT_EQ(state.UploadChannel, queue);
  ASSERT_TRUE(FramesUntil([&] { return !state.UploadLogs.empty(); }));
  EXPECT_EQ(state.UploadLogs, Lines{"Connecting to bootloader... (retry 2)"});
  const auto calls = driver->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].attempt, 2);
  EXPECT_EQ(page->attemptCount, 2);
  driver->Release();
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion; }));
}

// The guards: neither button acts while an attempt runs, even when a click reaches it.
TEST_F(UploadPage, ButtonsDoNothingWhileUploading) {
  driver->Add({{}, {}, /*hold=*/true});
  ASSERT_TRUE(FramesUntil([&] { return driver->Calls().size() == 1; }));
  const auto queue = state.UploadChannel;
  page->retryBtn.clicks = 1;
  page->backBtn.clicks = 1;
  Frame();
  EXPECT_EQ(driver->Calls().size(), 1u);
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
  EXPECT_EQ(state.UploadChannel, queue);
  EXPECT_TRUE(state.Uploading);
  EXPECT_EQ(page->attemptCount, 1);
  driver->Release();
  ASSERT_TRUE(FramesUntil([&] { return state.CurrentScreen == app::ScreenCompletion; }));
  // After success the clicks that came meanwhile are gone and the page starts nothing more.
  EXPECT_EQ(driver->Calls().size(), 1u);
}

TEST_F(UploadPage, OneBlockOfEight) {
  driver->Add({{Progress(1, 8)}, {}, /*hold=*/true});
  Frame();
  ASSERT_TRUE(FramesUntil([&] { return !state.UploadStatus.empty(); }));
  EXPECT_EQ(state.UploadStatus, "Writing block 1/8");
  EXPECT_EQ(state.UploadProgress, 0.125f);
  EXPECT_TRUE(h.HasText("12%"));
  const auto block = h.FindText("Writing block 1/8");
  ASSERT_TRUE(block);
  // The block line stands 8 dp under the percentage, at the left of the section.
  const auto percent = *h.FindText("12%");
  EXPECT_EQ(block->x0, 16);
  EXPECT_GE(block->y0, percent.y1 + 8);
  // The bar spans the section (800 − 2 × 16) and is one eighth full, cut to whole pixels.
  const float barY = percent.y0 - 8 - 15;
  const int w = 768;
  const int fill = int(float(w) * 0.125f);
  auto at = [&](float x) { return h.TopFillAt(x, barY); };
  ASSERT_TRUE(at(16 + fill - 0.5f));
  EXPECT_EQ(at(16 + fill - 0.5f)->color, theme.ContrastBg);
  EXPECT_EQ(at(16 + fill + 0.5f)->color, ui::Rgb(0xC8C8C8));
  EXPECT_EQ(at(16 + w - 0.5f)->color, ui::Rgb(0xC8C8C8));
  EXPECT_FALSE(at(16 + w + 0.5f));
}

// Messages applied directly, as processMessages takes them from the queue at a frame.
TEST_F(UploadPage, MessagesAppliedToTheState) {
  struct Case {
    const char* name;
    std::vector<core::UploadMessage> messages;
    Lines logs;
    std::string status;
    float progress;
  };
  const Case cases[] = {
      {"check mark on an empty log is the first line",
       {Status("✓ Connected to bootloader")},
       {"✓ Connected to bootloader"},
       "",
       0},
      {"check mark replaces the announcing line",
       {Status("a"), Status("Connecting to bootloader..."), Status("✓ Connected to bootloader")},
       {"a", "✓ Connected to bootloader"},
       "",
       0},
      {"a line with a check mark later on is added", {Status("a"), Status("done ✓")}, {"a", "done ✓"}, "", 0},
      {"progress without a total is dropped", {Progress(3, 0), Progress(1, -4)}, {}, "", 0},
      {"only the last progress shows",
       {Progress(36, 1466), Progress(37, 1466)},
       {},
       "Writing block 37/1466",
       37.0f / 1466.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::AppState s = app::NewAppState(&win.window, "1.0");
    for (const auto& m : c.messages) s.UploadChannel->Send(m);
    ui::Context gtx;
    page->processMessages(gtx, s);
    EXPECT_EQ(s.UploadChannel->Size(), 0u);
    EXPECT_EQ(s.UploadLogs, c.logs);
    EXPECT_EQ(s.UploadStatus, c.status);
    EXPECT_EQ(s.UploadProgress, c.progress);
  }
}

TEST_F(UploadPage, KeepsTheNewestHundredLines) {
  Script s;
  for (int i = 0; i < 150; ++i) s.messages.push_back(Status("line " + std::to_string(i)));
  s.hold = true;
  driver->Add(std::move(s));
  Frame();
  ASSERT_TRUE(FramesUntil([&] { return !state.UploadLogs.empty() && state.UploadLogs.back() == "line 149"; }));
  ASSERT_EQ(state.UploadLogs.size(), 100u);
  EXPECT_EQ(state.UploadLogs.front(), "line 50");
  // The view ends at the newest line, above the window's bottom edge less the section's inset.
  Frame();
  const auto last = h.FindText("line 149");
  ASSERT_TRUE(last);
  EXPECT_NEAR(last->y1, 600 - 16 - 4, 1);
}

TEST_F(UploadPage, BackAfterFailureClearsAndTheNextAttemptKeepsItsNumber) {
  driver->Add({{Status("Connecting to bootloader...")}, Failure(ConnectError)});
  driver->Add({{Status("Connecting to bootloader... (retry 2)")}, Failure(ConnectError)});
  driver->Add({{}, {}, /*hold=*/true});
  Frame();
  ASSERT_TRUE(UntilSettled());
  ClickText("Retry");
  ASSERT_TRUE(FramesUntil([&] { return driver->Calls().size() == 2 && !state.Uploading; }));
  const auto queue = state.UploadChannel;

  ClickText("< Back");
  Frame();
  EXPECT_EQ(state.CurrentScreen, app::ScreenConfiguration);
  EXPECT_TRUE(state.UploadLogs.empty());
  EXPECT_FALSE(state.UploadError);
  EXPECT_EQ(state.UploadProgress, 0.0f);
  EXPECT_TRUE(state.UploadStatus.empty());
  EXPECT_NE(state.UploadChannel, queue);
  EXPECT_EQ(state.SelectedPort, "/dev/ttyUSB0");

  // Forward again: the automatic start uses the last attempt's number.
  state.GoNext();
  ASSERT_EQ(state.CurrentScreen, app::ScreenUpload);
  ASSERT_TRUE(FramesUntil([&] { return driver->Calls().size() == 3; }));
  const auto calls = driver->Calls();
  EXPECT_EQ(calls[2].attempt, 2);
  EXPECT_TRUE(state.Uploading);
}

TEST_F(UploadPage, WorkerThatThrowsEndsTheAttemptWithAnError) {
  page->driver = [](const std::string&, const std::string&, core::UploadChannel, int, const core::Window*,
                    app::AttemptFacts&) -> core::Status { throw std::runtime_error("out of memory"); };
  Frame();
  ASSERT_TRUE(UntilSettled());
  ASSERT_TRUE(state.UploadError);
  EXPECT_EQ(state.UploadLogs, Lines{"✗ Error: out of memory"});
  EXPECT_TRUE(ButtonsShown());
}

TEST_F(UploadPage, LayoutFillsTheWindow) {
  driver->Add({{Status("Connecting to bootloader...")}, Failure(ConnectError)});
  Frame();
  ASSERT_TRUE(UntilSettled());
  // Title centred 16 dp from the top at 24 sp; headings at 16 sp, log lines at 14 sp.
  const auto title = *h.FindText("Upload Failed");
  EXPECT_EQ(title.y0, 16);
  EXPECT_NEAR((title.x0 + title.x1) / 2, 400, 1);
  const auto progress = *h.FindText("Progress");
  EXPECT_EQ(progress.x0, 16);
  const auto logHeading = *h.FindText("Upload Log");
  const auto firstLine = *h.FindText("Connecting to bootloader...");
  EXPECT_EQ(firstLine.x0, 16 + 4);
  EXPECT_EQ(firstLine.y0, logHeading.y1 + 8 + 4);
  for (const auto& op : h.Ops()) {
    if (op.kind != ui::OpKind::Text) continue;
    float want = 0;
    if (op.text == "Upload Failed") want = 24;
    if (op.text == "Progress" || op.text == "Upload Log" || op.text == "0%") want = 16;
    if (op.text == "Connecting to bootloader..." || op.text == "< Back") want = 14;
    if (want > 0) {
      EXPECT_EQ(op.fontPx, want) << op.text;
    }
  }
  // No background of its own: the window's white shows between the sections.
  EXPECT_FALSE(h.TopFillAt(400, title.y1 + 4));
}

}  // namespace
}  // namespace quennick::testing
