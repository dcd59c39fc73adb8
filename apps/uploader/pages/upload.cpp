#include "pages/upload.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/details.h"
#include "core/version.h"
#include "esp32/advice.h"
#include "esp32/cancel.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "flashing/job.h"
#include "records/journal.h"
#include "ui/button.h"
#include "ui/clipboard.h"
#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::pages {
namespace {

// "✓" in UTF-8: a line that confirms the step the previous line announced.
constexpr std::string_view CheckMark = "\xE2\x9C\x93";

// The worker's whole life: the attempt, then exactly one final message, then a request for a frame.
// Everything it uses was copied when the attempt started; it never touches the state or the page.
void runAttempt(const UploadDriver& driver, const std::string& port, const std::string& file,
                const core::UploadChannel& chan, int attempt, const core::Window* window,
                const std::shared_ptr<FactsSlot>& slot) {
  core::Status result;
  app::AttemptFacts facts;
  facts.port = port;
  facts.file = std::filesystem::path(file).filename().string();
  try {
    result = driver(port, file, chan, attempt, window, facts);
  } catch (const std::exception& e) {
    // An exception must not end the process from a detached thread; it ends the attempt instead.
    result = core::Fail(e.what());
  }
  {
    std::lock_guard lock(slot->mu);
    slot->facts = std::move(facts);
  }
  core::UploadMessage done;
  if (result) {
    done.Type = core::MsgComplete;
  } else {
    done.Type = core::MsgError;
    done.Error = std::move(result.error());
  }
  chan->Send(std::move(done));  // waits while the queue is full
  if (window) window->Invalidate();
}

// The attempt's row in the station's record journal, written on the worker as the attempt ends (so it
// is there before the screen says so). The screens show nothing of it; a row that cannot be written
// is said on standard error only.
void recordAttempt(const flashing::Job& job, const flashing::JobEnd& end, const std::string& file,
                   const firmware::Firmware* read) {
  records::Record base;
  base.station = records::StationName();
  base.program = "quennick-uploader";
  base.programVersion = core::ProgramVersion;
  base.fileName = file;
  auto row = flashing::RowOf(base, job, end, read);
  core::Status kept = row ? records::KeepRecord(records::DefaultJournalPath(), *row) : core::Fail(row.error());
  if (!kept)
    std::fprintf(stderr, "quennick-uploader: the record of this upload was not kept: %s\n",
                 kept.error().Text().c_str());
}

// What the receiver started after the write, named for people: "quennick-receiver 2.4.1", "quennick-receiver
// 2.3.0 (another application)", "did not start: <its line>", "not seen"; empty before the restart.
std::string StartedAs(const esp32::StartResult& s) {
  const std::string word = esp32::startVerdictWord(s);
  if (word.empty()) return "";
  if (s.Started()) return firmware::ApplicationName(s.project, s.version);
  if (!s.project.empty() || !s.version.empty())
    return firmware::ApplicationName(s.project, s.version) + " (" + word + ")";
  return s.line.empty() ? word : word + ": " + s.line;
}

// What the receiver ran before the upload, named for people: "quennick-receiver 2.3.0", "did not start:
// <its line>"; empty when nothing telling was heard or it was not listened to.
std::string BeforeAs(const esp32::StartResult& s) {
  if (s.Started()) return firmware::ApplicationName(s.project, s.version);
  if (s.listened && !s.line.empty()) return "did not start: " + s.line;
  return "";
}

// The same of before and after as data, with the firmware the upload took.
app::ReceiverFacts ReceiverOf(const esp32::UploadOutcome& o) {
  app::ReceiverFacts f;
  if (o.before.Started())
    f.before = app::Application{o.before.project, o.before.version, o.before.Build()};
  else if (o.before.listened)
    f.beforeFailure = o.before.line;
  if (o.firmware) {
    const firmware::FirmwareImage* image = o.firmware->Image();
    f.written = app::Application{o.firmware->Project().value_or(""), o.firmware->Version().value_or(""),
                                 image && image->hasDescription ? image->buildDate + " " + image->buildTime : ""};
  }
  if (o.start.Started()) f.after = app::Application{o.start.project, o.start.version, o.start.Build()};
  return f;
}

// The attempt's facts from the firmware it read and its end.
void Learn(app::AttemptFacts& facts, const core::Result<firmware::FirmwarePtr>& read, const flashing::JobEnd& end) {
  const firmware::FirmwarePtr fw = end.outcome.firmware ? end.outcome.firmware : read ? *read : nullptr;
  if (fw) {
    facts.sha256 = fw->sha256;
    facts.project = fw->Project();
    facts.version = fw->Version();
  }
  if (end.outcome.Identified()) {
    facts.chip = "ESP32";  // only an ESP32 is identified; another chip ends the attempt unnamed
    facts.mac = end.outcome.mac;
  }
  facts.after = StartedAs(end.outcome.start);
  facts.before = BeforeAs(end.outcome.before);
  facts.receiver = ReceiverOf(end.outcome);
}

// The attempt under way, so that closing the window can stop it and wait for its row.
struct Running {
  esp32::Cancel cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool recorded = false;
};
std::mutex runningMu;
std::shared_ptr<Running> running;

}  // namespace

bool StopUploadForClose(std::chrono::milliseconds limit) {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lock(runningMu);
    r = running;
  }
  if (!r) return true;
  r->cancel.Trigger();
  std::unique_lock lock(r->mu);
  return r->cv.wait_for(lock, limit, [&] { return r->recorded; });
}

core::Status RealUploadDriver(const std::string& portPath, const std::string& filePath, core::UploadChannel updateChan,
                              int attempt, const core::Window* window, app::AttemptFacts& facts) {
  auto run = std::make_shared<Running>();
  {
    std::lock_guard lock(runningMu);
    running = run;
  }
  // The file is read once, as the attempt starts: the upload takes these bytes at its read step (or
  // the reason they could not be read) and the record names them. The port and the clock give up at
  // once when the window is closed: the attempt ends "interrupted" at its next read, write or wait,
  // closing the port as after any failure.
  const auto read = firmware::ReadFirmware(filePath);
  flashing::Job job;
  job.port = portPath;
  job.attempt = attempt;
  job.firmware = esp32::Held(read);
  const flashing::JobEnd end = flashing::Run(job, updateChan, window, run->cancel);
  recordAttempt(job, end, filePath, read ? read->get() : nullptr);
  Learn(facts, read, end);
  {
    std::lock_guard lock(run->mu);
    run->recorded = true;
  }
  run->cv.notify_all();
  {
    std::lock_guard lock(runningMu);
    if (running == run) running.reset();
  }
  return end.outcome.result;
}

std::unique_ptr<UploadPage> NewUploadPage() { return std::make_unique<UploadPage>(); }

void UploadPage::startUpload(app::AppState& state) {
  state.UploadProgress = 0;
  state.UploadStatus.clear();
  state.UploadLogs.clear();
  state.UploadError.reset();
  state.UploadComplete = false;
  state.Uploading = true;
  state.LastAttempt.reset();
  copied = false;
  factsSlot = std::make_shared<FactsSlot>();

  try {
    std::thread(runAttempt, driver, state.SelectedPort, state.FirmwarePath, state.UploadChannel, attemptCount,
                state.Window, factsSlot)
        .detach();
  } catch (const std::exception& e) {
    // No worker could be made: the attempt fails at once, through the queue like any other failure.
    // The queue is empty here, so this send does not wait.
    core::UploadMessage failed;
    failed.Type = core::MsgError;
    failed.Error = core::Wrap("failed to start upload", core::Error(e.what()));
    state.UploadChannel->Send(std::move(failed));
    state.RequestFrame();
  }
}

void UploadPage::processMessages(ui::Context& gtx, app::AppState& state) {
  (void)gtx;
  // The worker left its facts before its final message: taken as that message is applied.
  const auto takeFacts = [&] {
    if (!factsSlot) return;
    std::lock_guard lock(factsSlot->mu);
    if (factsSlot->facts) state.LastAttempt = std::move(factsSlot->facts);
    factsSlot->facts.reset();
  };
  // Only what is already there: the frame loop never waits on the queue.
  while (auto m = state.UploadChannel->TryReceive()) {
    switch (m->Type) {
      case core::MsgStatus:
        if (m->Status.starts_with(CheckMark))
          state.ReplaceLastLog(std::move(m->Status));
        else
          state.AddLog(std::move(m->Status));
        break;
      case core::MsgProgress: {
        if (m->Total < 1) break;
        state.UploadProgress = float(m->Progress) / float(m->Total);
        char line[64];
        std::snprintf(line, sizeof line, "Writing block %lld/%lld", static_cast<long long>(m->Progress),
                      static_cast<long long>(m->Total));
        state.UploadStatus = line;
        break;
      }
      case core::MsgComplete:
        takeFacts();
        state.UploadComplete = true;
        state.Uploading = false;
        state.UploadProgress = 1;
        state.CurrentScreen = app::ScreenCompletion;
        state.RequestFrame();
        break;
      case core::MsgError: {
        // The worker always sends its error; an empty one still leaves the page in its failed state.
        takeFacts();
        core::Error err = m->Error ? std::move(*m->Error) : core::Error();
        const std::string text = err.Text();
        const auto advice = esp32::WhatToDo(err);
        state.UploadError = std::move(err);
        state.Uploading = false;
        state.AddLog("✗ Error: " + text);
        retryBtn.wantFocus = true;  // the failure screen's forward button
        // What the user can do about it, on the line after.
        if (advice) state.AddLog(*advice);
        break;
      }
      default:
        break;
    }
  }
}

ui::Dimensions UploadPage::Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state) {
  // 1. The automatic start: the first time the screen shows, and after every return to it with the
  // upload fields cleared. The attempt number carries over from the last attempt.
  if (!state.Uploading && !state.UploadComplete && !state.UploadError && state.UploadLogs.empty()) {
    if (attemptCount == 0) attemptCount = 1;
    startUpload(state);
  }
  // 2. "Retry", honoured only in the state that shows it: the last attempt failed and its worker has
  // sent its final message, so the queue is free for the next one.
  if (retryBtn.Clicked() && state.UploadError && !state.Uploading) {
    ++attemptCount;
    startUpload(state);
  }
  // 3. "< Back": GoBack's own guard lets it act only after a failure.
  if (backBtn.Clicked()) state.GoBack();
  // "Copy details", shown after a failure: what a support desk asks for, on the clipboard.
  if (copyBtn.Clicked() && state.UploadError && !state.Uploading) {
    ui::SetClipboard(app::SupportDetails(state));
    copied = true;
  }
  // 4. Everything the worker has sent since the last frame.
  processMessages(gtx, state);

  // 5. The title.
  const char* title = state.UploadComplete ? "Upload Complete!"
                      : state.UploadError  ? "Upload Failed"
                                           : "Uploading Firmware...";

  // 6. The page.
  using namespace ui;
  const bool failed = state.UploadError.has_value();
  return Column(
      gtx,
      {
          Rigid([&](Context& c) {
            return Inset::Uniform(16).Layout(c, [&](Context& c2) {
              return CenterH(c2, [&](Context& c3) { return Label(c3, {.sizeSp = 24, .color = th.Fg}, title); });
            });
          }),
          Rigid([&](Context& c) {
            return Inset::Uniform(16).Layout(c, [&](Context& c2) {
              return Column(
                  c2, {
                          Rigid([&](Context& c3) { return Label(c3, {.sizeSp = 16, .color = th.Fg}, "Progress"); }),
                          Rigid([&](Context& c3) { return Spacer(c3, 0, 8); }),
                          Rigid([&](Context& c3) {
                            progressBar.Progress = state.UploadProgress;
                            return progressBar.Layout(c3, th);
                          }),
                          Rigid([&](Context& c3) {
                            if (state.UploadStatus.empty()) return Dimensions{};
                            return Inset{8, 0, 0, 0}.Layout(c3, [&](Context& c4) {
                              return Label(c4, {.sizeSp = 14, .color = th.Fg}, state.UploadStatus);
                            });
                          }),
                      });
            });
          }),
          Flexed(1,
                 [&](Context& c) {
                   return Inset::Uniform(16).Layout(c, [&](Context& c2) {
                     return Column(c2,
                                   {
                                       Rigid([&](Context& c3) {
                                         return Label(c3, {.sizeSp = 16, .color = th.Fg}, "Upload Log");
                                       }),
                                       Rigid([&](Context& c3) { return Spacer(c3, 0, 8); }),
                                       Flexed(1, [&](Context& c3) { return logView.Layout(c3, th, state.UploadLogs); }),
                                   });
                   });
                 }),
          Rigid([&](Context& c) {
            if (!failed) return Dimensions{};
            return Inset::Uniform(16).Layout(c, [&](Context& c2) {
              // "Copy details" in the middle of the free space: "< Back" and "Retry" keep their corners.
              return Flex{Axis::Horizontal, Spacing::SpaceBetween}.Layout(
                  c2, {
                          Rigid([&](Context& c3) { return Button(c3, backBtn, StandardButton(th, "< Back")); }),
                          Flexed(1, [](Context& c3) { return Dimensions{c3.Constraints.Min}; }),
                          Rigid([&](Context& c3) {
                            return Button(c3, copyBtn,
                                          StandardButton(th, copied ? app::DetailsCopiedLabel : app::CopyDetailsLabel));
                          }),
                          Flexed(1, [](Context& c3) { return Dimensions{c3.Constraints.Min}; }),
                          Rigid([&](Context& c3) { return Button(c3, retryBtn, StandardButton(th, "Retry")); }),
                      });
            });
          }),
      });
}

}  // namespace quennick::pages
