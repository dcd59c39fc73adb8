#pragma once
// The logic behind the configuration page's "Firmware File" section: judging a firmware path, choosing
// the newest ".bin" file by itself, and the desktop file choosers behind "Browse...". No drawing here:
// the page calls these and shows what they leave in AppState.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "core/error.h"
#include "core/redraw.h"
#include "firmware/judgement.h"

namespace quennick::pages {

// A firmware image is 0.8 MiB (cut to a whole byte) to 2 MiB, both included.
inline constexpr std::int64_t MinFirmwareSize = firmware::MinFirmwareSize;
inline constexpr std::int64_t MaxFirmwareSize = firmware::MaxFirmwareSize;

// Judges AppState.FirmwarePath by its name and file status, then, when its size passes, reads it and
// judges its bytes as the receiver's bootloader will; writes FileValid and ValidationMsg, FileSize
// only when the file is valid. The page calls it when the path changes or the file may have (back
// from an upload), never once per frame.
void validateFile(app::AppState& state);

// Picks the newest ".bin" file (by modification second; among equals the first in name order) of the
// working directory, or of dir, sets FirmwarePath to it, judges it and returns its path for the
// editor. Changes nothing and returns nullopt when there is no candidate or the directory cannot be
// read.
std::optional<std::string> autoSelectBinFile(app::AppState& state);
std::optional<std::string> autoSelectBinFile(app::AppState& state, const std::string& dir);

// Runs the desktop's file chooser (zenity, else kdialog) and blocks until it closes. Returns the chosen
// path trimmed; an empty path without error when a chooser printed only white space; the error "no file
// dialog available" when neither chooser yielded anything (missing, cancelled or silent). Worker
// threads only.
core::Result<std::string> openFileLinux();

// The hand-over from a chooser's worker thread to the frame loop: at most one path waits; a newer one
// replaces it.
struct PendingPath {
  void Put(std::string path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
  }
  std::optional<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(path_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> path_;
};

// The body of the worker thread started for each click on "Browse...": runs the chooser and, when it
// yields a path, leaves it in slot and asks the window (may be null) for a new frame. Touches nothing
// else.
void openFileBrowser(PendingPath& slot, const core::Window* window);

}  // namespace quennick::pages
