#include "app/details.h"

#include <gtest/gtest.h>

#include "app/app_state.h"

namespace quennick::app {
namespace {

// What a support desk reads: the program, the outcome with its error, the port, the file the attempt
// read, the receiver before and after, then the log as shown; what was not learnt reads "-".
TEST(SupportDetails, HoldWhatTheAttemptLearntAndTheLog) {
  AppState s = NewAppState(nullptr, "1.4.0");
  s.UploadError = core::Error("failed to verify flash: md5 mismatch");
  s.AddLog("✓ Connected to bootloader");
  s.AddLog("✗ Error: failed to verify flash: md5 mismatch");
  s.LastAttempt = AttemptFacts{.port = "/dev/ttyUSB0",
                               .file = "receiver-2.4.1.bin",
                               .sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                               .project = "quennick-receiver",
                               .version = "2.4.1",
                               .chip = "ESP32",
                               .mac = "24:0a:c4:5e:71:9b",
                               .before = "quennick-receiver 2.3.0",
                               .after = ""};
  EXPECT_EQ(SupportDetails(s),
            "Program: quennick-uploader 1.4.0\n"
            "Result: failed: failed to verify flash: md5 mismatch\n"
            "Port: /dev/ttyUSB0\n"
            "File: receiver-2.4.1.bin\n"
            "File SHA-256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
            "File project: quennick-receiver\n"
            "File version: 2.4.1\n"
            "Receiver chip: ESP32\n"
            "Receiver MAC: 24:0a:c4:5e:71:9b\n"
            "Receiver before: quennick-receiver 2.3.0\n"
            "Receiver after: -\n"
            "Log:\n"
            "  ✓ Connected to bootloader\n"
            "  ✗ Error: failed to verify flash: md5 mismatch\n");

  // A success, and an attempt that learnt nothing (no facts handed over): every fact a dash.
  AppState done = NewAppState(nullptr, "1.4.0");
  done.UploadComplete = true;
  const std::string text = SupportDetails(done);
  EXPECT_TRUE(text.starts_with("Program: quennick-uploader 1.4.0\nResult: flashed\nPort: -\nFile: -\n")) << text;
  EXPECT_TRUE(text.ends_with("Receiver before: -\nReceiver after: -\nLog:\n")) << text;
}

// The facts belong to the attempt shown: leaving it forgets them.
TEST(SupportDetails, AreForgottenWithTheUploadFields) {
  AppState s = NewAppState(nullptr, "1.0");
  s.CurrentScreen = ScreenCompletion;
  s.UploadComplete = true;
  s.LastAttempt = AttemptFacts{.mac = "24:0a:c4:5e:71:9b"};
  s.DoAgain();
  EXPECT_FALSE(s.LastAttempt);
}

}  // namespace
}  // namespace quennick::app
