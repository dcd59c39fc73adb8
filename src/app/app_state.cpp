/*
 * Moves the wizard between its screens and keeps the fields of the current upload. GoNext and
 * GoBack change the screen only where the present state allows it, and both ask for a frame even
 * when nothing moved. Leaving a failed upload or starting again goes through resetUploadState,
 * which gives the next attempt a fresh queue.
 */
#include "app/app_state.h"

namespace quennick::app {

AppState NewAppState(const core::Window* window, std::string version) {
  AppState s;
  s.Window = window;
  s.Version = std::move(version);
  s.UploadChannel = core::NewUploadChannel();
  return s;
}

bool AppState::canUpload() const { return !SelectedPort.empty() && FileValid; }

bool AppState::CanGoNext() const {
  switch (CurrentScreen) {
    case ScreenSplash:
    case ScreenInstructions:
      return true;
    case ScreenConfiguration:
      return canUpload();
    default:
      return false;
  }
}

void AppState::RequestFrame() const {
  if (Window) Window->Invalidate();
}

// Checks canUpload itself, so a call without CanGoNext first cannot reach the upload screen
// lacking a port or a valid file.
void AppState::GoNext() {
  switch (CurrentScreen) {
    case ScreenSplash:
      CurrentScreen = ScreenInstructions;
      break;
    case ScreenInstructions:
      CurrentScreen = ScreenConfiguration;
      break;
    case ScreenConfiguration:
      if (canUpload()) CurrentScreen = ScreenUpload;
      break;
    default:
      break;
  }
  RequestFrame();
}

void AppState::GoBack() {
  switch (CurrentScreen) {
    case ScreenInstructions:
      CurrentScreen = ScreenSplash;
      break;
    case ScreenConfiguration:
      CurrentScreen = ScreenInstructions;
      break;
    case ScreenUpload:
      // Only a finished, failed attempt may be left: its worker has sent its last message, so the
      // queue can be replaced without anyone sending into the old one.
      if (UploadError && !Uploading) {
        CurrentScreen = ScreenConfiguration;
        resetUploadState();
        JudgeFileAgain = true;
      }
      break;
    default:
      break;
  }
  RequestFrame();
}

void AppState::DoAgain() {
  CurrentScreen = ScreenConfiguration;
  resetUploadState();
  JudgeFileAgain = true;
  RequestFrame();
}

// The port, the file path and FileValid stay as they are, so the same choice can be flashed again.
void AppState::resetUploadState() {
  UploadProgress = 0;
  UploadStatus.clear();
  UploadLogs.clear();
  UploadError.reset();
  UploadComplete = false;
  Uploading = false;
  LastAttempt.reset();
  UploadChannel = core::NewUploadChannel();
}

void AppState::AddLog(std::string msg) {
  UploadLogs.push_back(std::move(msg));
  // Drops the oldest lines beyond the limit: at 101 lines the first goes and 100 stay.
  if (UploadLogs.size() > MaxLogLines) {
    UploadLogs.erase(UploadLogs.begin(), UploadLogs.end() - MaxLogLines);
  }
}

void AppState::ReplaceLastLog(std::string msg) {
  if (UploadLogs.empty()) {
    AddLog(std::move(msg));
    return;
  }
  UploadLogs.back() = std::move(msg);
}

}  // namespace quennick::app
