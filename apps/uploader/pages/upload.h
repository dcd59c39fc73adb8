#pragma once
// The upload screen: starts an attempt by itself, shows its progress and log from the messages that
// the worker sends, moves on to the completion screen on success, and offers "Retry" and "< Back"
// after a failure.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "core/error.h"
#include "core/redraw.h"
#include "core/upload_message.h"
#include "ui/context.h"
#include "ui/input.h"
#include "ui/theme.h"
#include "widgets/log_view.h"
#include "widgets/progress_bar.h"

namespace quennick::pages {

// Runs one whole attempt on the worker thread: port path, firmware path, queue, attempt number,
// window, and the facts it learns for "Copy details" (its own, filled before it returns). It sends
// only status and progress messages and returns when the attempt has ended.
using UploadDriver = std::function<core::Status(const std::string&, const std::string&, core::UploadChannel, int,
                                                const core::Window*, app::AttemptFacts&)>;

// The bootloader client's upload.
core::Status RealUploadDriver(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window, app::AttemptFacts& facts);

// The window is closing: the upload under way (of RealUploadDriver), if any, is stopped (its port
// closed as after any failure) and its row written "interrupted"; waits for that at most `limit`.
// False when the row was not written in time.
bool StopUploadForClose(std::chrono::milliseconds limit);

// The hand-over of an attempt's facts from its worker to the frame loop: written before the worker's
// final message, taken when that message is applied.
struct FactsSlot {
  std::mutex mu;
  std::optional<app::AttemptFacts> facts;
};

struct UploadPage {
  ui::Clickable retryBtn;
  ui::Clickable backBtn;
  ui::Clickable copyBtn;  // "Copy details", after a failure
  bool copied = false;    // the details of the attempt shown are on the clipboard
  widgets::ProgressBar progressBar;
  widgets::LogView logView = widgets::NewLogView();
  int attemptCount = 0;                    // the number of the current attempt; 0 before the first, never reset
  UploadDriver driver = RealUploadDriver;  // tests put a scripted one here
  std::shared_ptr<FactsSlot> factsSlot;    // the running attempt's

  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);

  // Clears the upload fields and starts a worker for attempt `attemptCount`.
  void startUpload(app::AppState& state);
  // Applies every message waiting in the queue, without waiting for more.
  void processMessages(ui::Context& gtx, app::AppState& state);
};

std::unique_ptr<UploadPage> NewUploadPage();

}  // namespace quennick::pages
