#include "run.h"

#include <algorithm>

#include "esp32/advice.h"
#include "esp32/deflate.h"
#include "serial/port.h"

namespace quennick::flash {
namespace {
using SteadyClock = std::chrono::steady_clock;
double secondsSince(TimePoint start, TimePoint now) { return std::chrono::duration<double>(now - start).count(); }
}  // namespace

PortRun::PortRun(const Args& args, const core::FirmwareVerdict& judged, View& view)
    : args_(args),
      judged_(judged),
      view_(view),
      watcher_(
          [this] {
            cancel_.Trigger();
            poke();
          },
          [this] {
            {
              std::lock_guard lock(mu_);
              abandon_ = true;
            }
            wake_.notify_all();
          },
          [this] { view_.RestoreCursor(); }),
      window_{[this] { poke(); }} {
  options_.openPort = cancel_.Opener(serial::Open);
  options_.clock = &cancel_;
  options_.baud = args.baud;
  options_.acceptAnyImage = args.force;
  options_.skipSame = args.skipSame;
  options_.compress = args.compress;
  options_.startWindow = args.startWait;
  options_.expectStart = args.expectStart;
}

// Wakes the main thread: something it shows has changed.
void PortRun::poke() {
  {
    std::lock_guard lock(mu_);
    ++signals_;
  }
  wake_.notify_all();
}

RunEnd PortRun::Run() {
  started_ = SteadyClock::now();
  makeWorkers();
  RunEnd end;
  for (const auto& w : workers_) end.reports.push_back(&w->report);
  view_.Begin(end.reports);
  compressOnce();
  for (auto& w : workers_) w->thread = std::thread([this, w = w.get()] { upload(*w); });
  follow();
  {
    std::lock_guard lock(mu_);
    end.abandoned = abandon_;
  }
  // Abandoned threads are left to the process's end, which closes their ports.
  if (!end.abandoned)
    for (auto& w : workers_) w->thread.join();
  view_.End();
  end.cancelled = cancel_.Triggered();
  return end;
}

void PortRun::makeWorkers() {
  for (const auto& port : args_.ports) {
    auto w = std::make_unique<Worker>();
    w->report.port = port;
    // The image is compressed first, before any port is opened; the live lines say so from the first.
    w->report.step = options_.compress ? esp32::COMPRESSING_TEXT : "waiting";
    w->report.bytes = judged_.Size;
    if (judged_.Image && judged_.Image->hasDescription) {
      w->report.project = judged_.Image->project;
      w->report.version = judged_.Image->version;
    }
    workers_.push_back(std::move(w));
  }
}

// The image compressed once for every port, before any is opened, each live line saying so meanwhile.
// A file that cannot be read or compressed here is left to each upload, which says why.
void PortRun::compressOnce() {
  if (!options_.compress) return;
  view_.Note(esp32::COMPRESSING_TEXT);
  options_.deflPlan = esp32::planCompressedWriteOfFile(args_.file);
  if (!options_.deflPlan) return;
  const std::string done = esp32::compressedText(*options_.deflPlan);
  for (auto& w : workers_) {
    w->report.step = done;
    w->report.compressed = options_.deflPlan->Worthwhile();  // its blocks are packets of the stream
  }
  view_.Note(done);
}

// On the port's own thread: the upload, then its outcome handed to the main thread.
void PortRun::upload(Worker& w) {
  const auto start = SteadyClock::now();
  esp32::UploadOptions mine = options_;
  bool unchanged = false;
  mine.unchanged = &unchanged;
  std::uint64_t wireBytes = 0;
  std::string compressedFailure;
  mine.wireBytes = &wireBytes;
  mine.compressedFailure = &compressedFailure;
  esp32::StartResult heard;
  heard.verdict = esp32::StartVerdict::Undecided;  // stays so when the upload ended before the restart
  mine.start = &heard;
  mine.onIdentified = [&](const std::string& mac) {
    {
      std::lock_guard lock(mu_);
      w.mac = mac;
      ++signals_;
    }
    wake_.notify_all();
  };
  auto r = esp32::UploadSingleFile(w.report.port, args_.file, w.chan, 1, &window_, mine);
  const double secs = secondsSince(start, SteadyClock::now());
  {
    std::lock_guard lock(mu_);
    w.result = std::move(r);
    w.unchanged = unchanged;
    w.wireBytes = wireBytes;
    w.compressedFailure = compressedFailure;
    w.start = heard;
    w.seconds = secs;
    w.afterCancel = cancel_.Triggered();
    w.done = true;
    ++finished_;
  }
  wake_.notify_all();
}

// The main thread until every port has ended: the messages into the view, the ends into the reports.
void PortRun::follow() {
  for (;;) {
    const std::vector<Worker*> ended = waitForNews();
    const auto now = SteadyClock::now();
    for (auto& w : workers_)
      while (auto m = w->chan->TryReceive()) view_.Message(w->report, *m, now);
    for (Worker* w : ended) {
      finish(*w, now);
      if (onPortEnd_) onPortEnd_(w->report);
    }
    const bool allDone = std::ranges::all_of(workers_, [](auto& w) { return w->report.finished; });
    view_.Refresh(allDone);
    if (allDone) return;
  }
}

// Waits for a signal from a worker (or the view's next redraw); the workers that have ended since.
std::vector<Worker*> PortRun::waitForNews() {
  std::vector<Worker*> ended;
  std::unique_lock lock(mu_);
  wake_.wait_until(lock, view_.WakeBy(),
                   [&] { return signals_ != seenSignals_ || finished_ != seenFinished_ || abandon_; });
  seenSignals_ = signals_;
  seenFinished_ = finished_;
  for (auto& w : workers_) {
    if ((w->done || abandon_) && !w->report.finished) ended.push_back(w.get());
    if (w->report.mac != w->mac) {
      w->report.mac = w->mac;
      view_.Changed();
    }
  }
  return ended;
}

// A port's end in its report: its outcome, or interrupted when it was abandoned while winding down.
void PortRun::finish(Worker& w, TimePoint now) {
  std::lock_guard lock(mu_);
  auto& r = w.report;
  r.finished = true;
  if (!w.done) {
    r.interrupted = true;
    r.seconds = secondsSince(started_, now);
  } else {
    r.ok = w.result.has_value();
    r.unchanged = r.ok && w.unchanged;
    r.wireBytes = static_cast<std::int64_t>(w.wireBytes);
    if (!w.compressedFailure.empty()) r.plainAfter = w.compressedFailure;
    r.seconds = w.seconds;
    r.listened = w.start.listened;
    r.startVerdict = esp32::startVerdictWord(w.start);
    if (w.start.Started()) {
      r.startedProject = w.start.project;
      r.startedVersion = w.start.version;
    }
    if (!r.ok) {
      r.error = w.result.error().Text();
      r.advice = esp32::WhatToDo(w.result.error(), "run quennick-flash again");
      r.interrupted = w.afterCancel;
    }
  }
  view_.Changed();
}

}  // namespace quennick::flash
