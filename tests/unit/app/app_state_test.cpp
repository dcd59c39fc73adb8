/*
 * Drives the application state without drawing a page or running an upload, and checks which moves
 * each screen allows and what a move clears or keeps. The tests set the state's public fields
 * directly, call its navigation or log methods and read the fields back. A reset of the upload
 * shows in the queue pointer: the state takes a new queue instead of emptying the old one, so
 * comparing the pointer before and after tells whether a reset took place.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quennick::app {
namespace {

// Member order matters: the window's callback increments frames and the state is given the
// window's address, so each must be built before its user and outlive it. The callback captures
// this, so a Fixture has to stay where it was built.
struct Fixture {
  std::atomic<int> frames{0};
  core::Window window{[this] { ++frames; }};
  AppState s = NewAppState(&window, "1.0");
};

TEST(AppState, FreshState) {
  Fixture f;
  EXPECT_EQ(f.s.CurrentScreen, ScreenSplash);
  EXPECT_EQ(f.s.Version, "1.0");
  ASSERT_NE(f.s.UploadChannel, nullptr);
  EXPECT_EQ(f.s.UploadChannel->Capacity(), 100u);
  EXPECT_EQ(f.s.UploadChannel->Size(), 0u);
  EXPECT_TRUE(f.s.AvailablePorts.empty());
  EXPECT_TRUE(f.s.UploadLogs.empty());
  EXPECT_FALSE(f.s.UploadError.has_value());

  // A state made without NewAppState has its queue too, and two states never share one.
  AppState plain, other;
  ASSERT_NE(plain.UploadChannel, nullptr);
  EXPECT_EQ(plain.UploadChannel->Capacity(), 100u);
  EXPECT_NE(plain.UploadChannel, other.UploadChannel);
}

// One row describes two independent moves: afterNext and afterBack both start from the same screen
// and flags, not one from the other's result.
struct NavCase {
  const char* name;
  Screen from;
  bool port, fileValid, uploading, failed, complete;
  Screen afterNext, afterBack;
};

// Every screen with every guard, forward and back. Each call requests one frame, moved or not.
TEST(AppState, NavigationTable) {
  const NavCase cases[] = {
      {"splash", ScreenSplash, false, false, false, false, false, ScreenInstructions, ScreenSplash},
      {"instructions", ScreenInstructions, false, false, false, false, false, ScreenConfiguration, ScreenSplash},
      {"config ready", ScreenConfiguration, true, true, false, false, false, ScreenUpload, ScreenInstructions},
      {"config no port", ScreenConfiguration, false, true, false, false, false, ScreenConfiguration,
       ScreenInstructions},
      {"config bad file", ScreenConfiguration, true, false, false, false, false, ScreenConfiguration,
       ScreenInstructions},
      {"upload running", ScreenUpload, true, true, true, false, false, ScreenUpload, ScreenUpload},
      {"upload failed", ScreenUpload, true, true, false, true, false, ScreenUpload, ScreenConfiguration},
      {"upload done", ScreenUpload, true, true, false, false, true, ScreenUpload, ScreenUpload},
      {"completion", ScreenCompletion, true, true, false, false, true, ScreenCompletion, ScreenCompletion},
      {"unknown", static_cast<Screen>(7), true, true, false, false, false, static_cast<Screen>(7),
       static_cast<Screen>(7)},
  };
  for (const auto& c : cases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (forward ? " next" : " back"));
      // A new state for each direction, so that going back starts from the row's screen and the
      // frame count starts at zero.
      Fixture f;
      f.s.CurrentScreen = c.from;
      f.s.SelectedPort = c.port ? "/dev/ttyUSB0" : "";
      f.s.FileValid = c.fileValid;
      f.s.Uploading = c.uploading;
      f.s.UploadComplete = c.complete;
      if (c.failed) f.s.UploadError = Error("boom");
      // Gives a reset something to clear; with an empty log, the rows that must keep their lines
      // could not be told from those that lose them.
      f.s.AddLog("a line");
      // Holding the old queue keeps its address in use, so a new queue cannot compare equal to it
      // by chance.
      auto queue = f.s.UploadChannel;
      if (forward)
        f.s.GoNext();
      else
        f.s.GoBack();
      EXPECT_EQ(f.s.CurrentScreen, forward ? c.afterNext : c.afterBack);
      EXPECT_EQ(f.frames.load(), 1);
      // Only going back from a failed upload resets. In the "upload failed" row, back reaches the
      // configuration with a new queue, no log and no error, while next stays and keeps all three.
      bool reset = !forward && c.from == ScreenUpload && c.failed;
      EXPECT_EQ(f.s.UploadChannel != queue, reset);
      EXPECT_EQ(f.s.UploadLogs.empty(), reset);
      EXPECT_EQ(f.s.UploadError.has_value(), c.failed && !reset);
    }
  }
}

TEST(AppState, CanGoNextFollowsScreen) {
  Fixture f;
  // With port and file both in order, the screen alone decides the answers in the loop.
  f.s.SelectedPort = "/dev/ttyUSB0";
  f.s.FileValid = true;
  for (auto [screen, want] : {std::pair{ScreenSplash, true},
                              {ScreenInstructions, true},
                              {ScreenConfiguration, true},
                              {ScreenUpload, false},
                              {ScreenCompletion, false},
                              {static_cast<Screen>(-1), false}}) {
    f.s.CurrentScreen = screen;
    EXPECT_EQ(f.s.CanGoNext(), want) << screen;
  }
  f.s.CurrentScreen = ScreenConfiguration;
  // The port is still set, so the invalid file alone must block the move.
  f.s.FileValid = false;
  EXPECT_FALSE(f.s.CanGoNext());
}

TEST(AppState, DoAgainKeepsChoicesAndClearsUpload) {
  Fixture f;
  f.s.CurrentScreen = ScreenCompletion;
  f.s.SelectedPort = "/dev/ttyUSB1";
  f.s.AvailablePorts = {"/dev/ttyUSB1"};
  f.s.FirmwarePath = "/tmp/fw.bin";
  f.s.FileValid = true;
  f.s.FileSize = 1000000;
  f.s.ValidationMsg = "✓ File is valid (0.95 MB)";
  // These upload fields start away from their cleared values, so the checks after DoAgain can see
  // each one reset.
  f.s.UploadProgress = 1;
  f.s.UploadStatus = "Writing block 8/8";
  f.s.UploadComplete = true;
  f.s.AddLog("✓ Reset ESP32 - upload complete!");
  auto queue = f.s.UploadChannel;
  f.s.DoAgain();
  EXPECT_EQ(f.s.CurrentScreen, ScreenConfiguration);
  EXPECT_EQ(f.s.SelectedPort, "/dev/ttyUSB1");
  EXPECT_EQ(f.s.AvailablePorts.size(), 1u);
  EXPECT_EQ(f.s.FirmwarePath, "/tmp/fw.bin");
  EXPECT_TRUE(f.s.FileValid);
  EXPECT_EQ(f.s.FileSize, 1000000);
  EXPECT_EQ(f.s.ValidationMsg, "✓ File is valid (0.95 MB)");
  EXPECT_EQ(f.s.UploadProgress, 0);
  EXPECT_TRUE(f.s.UploadStatus.empty());
  EXPECT_TRUE(f.s.UploadLogs.empty());
  EXPECT_FALSE(f.s.UploadComplete);
  EXPECT_NE(f.s.UploadChannel, queue);
  EXPECT_EQ(f.s.UploadChannel->Capacity(), 100u);
  EXPECT_EQ(f.frames.load(), 1);
}

TEST(AppState, LogKeepsNewestHundred) {
  Fixture f;
  // On an empty log there is nothing to replace, so the line is added.
  f.s.ReplaceLastLog("first");
  ASSERT_EQ(f.s.UploadLogs, std::vector<std::string>{"first"});
  for (int i = 1; i <= 100; ++i) f.s.AddLog("line " + std::to_string(i));
  ASSERT_EQ(f.s.UploadLogs.size(), 100u);
  EXPECT_EQ(f.s.UploadLogs.front(), "line 1");
  EXPECT_EQ(f.s.UploadLogs.back(), "line 100");
  f.s.ReplaceLastLog("✓ done");
  ASSERT_EQ(f.s.UploadLogs.size(), 100u);
  EXPECT_EQ(f.s.UploadLogs.back(), "✓ done");
  EXPECT_EQ(f.s.UploadLogs[98], "line 99");
}

// The worker keeps its hold on the queue after the state replaces it.
TEST(AppState, ReplacedQueueLivesWhileWorkerHoldsIt) {
  Fixture f;
  core::UploadChannel workerHold = f.s.UploadChannel;
  // Back leaves the upload screen only after a failure, so without this error the queue would not
  // be replaced.
  f.s.UploadError = Error("x");
  f.s.CurrentScreen = ScreenUpload;
  f.s.GoBack();
  // A message sent late lands in the old queue, so it cannot show up among those of the next
  // attempt.
  workerHold->Send(UploadMessage{.Type = MsgStatus, .Status = "late"});
  EXPECT_EQ(workerHold->Size(), 1u);
  EXPECT_EQ(f.s.UploadChannel->Size(), 0u);
}

}  // namespace
}  // namespace quennick::app
