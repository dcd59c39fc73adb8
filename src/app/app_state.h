#pragma once
// The single record of everything the wizard knows: the screen shown, the port and firmware file
// chosen, and the course of the current upload. Everything here runs on the window thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/details.h"
#include "core/error.h"
#include "core/redraw.h"
#include "core/upload_message.h"

namespace quennick::app {

using core::Error;
using core::MessageType;
using core::MsgComplete;
using core::MsgError;
using core::MsgProgress;
using core::MsgStatus;
using core::UploadChannel;
using core::UploadMessage;
using core::Window;

enum Screen : int {
  ScreenSplash = 0,
  ScreenInstructions = 1,
  ScreenConfiguration = 2,
  ScreenUpload = 3,
  ScreenCompletion = 4,
};

inline constexpr std::size_t MaxLogLines = 100;

struct AppState {
  Screen CurrentScreen = ScreenSplash;
  const core::Window* Window = nullptr;  // may be null in tests; asked for a new frame by navigation
  std::string Version;
  std::string SelectedPort;
  std::vector<std::string> AvailablePorts;
  std::string FirmwarePath;
  bool FileValid = false;
  std::int64_t FileSize = 0;
  std::string ValidationMsg;
  // What a valid file holds, named for the technician: "quennick-receiver 2.4.1 · built Dec 15 2026
  // 10:42"; empty while the file is not valid.
  std::string FileHeadline;
  float UploadProgress = 0;
  std::string UploadStatus;
  std::vector<std::string> UploadLogs;
  std::optional<Error> UploadError;
  bool UploadComplete = false;
  core::UploadChannel UploadChannel = core::NewUploadChannel();  // never null
  bool Uploading = false;
  // What the last attempt learnt, for "Copy details"; set as it ends, cleared with the upload fields.
  std::optional<AttemptFacts> LastAttempt;
  // Set when the configuration screen comes back after an upload attempt: the file may have changed
  // since it was judged, so the page judges it afresh.
  bool JudgeFileAgain = false;

  bool canUpload() const;
  bool CanGoNext() const;
  void GoNext();
  void GoBack();
  void DoAgain();
  void AddLog(std::string msg);
  void ReplaceLastLog(std::string msg);
  void resetUploadState();
  void RequestFrame() const;
};

AppState NewAppState(const core::Window* window, std::string version);

}  // namespace quennick::app
