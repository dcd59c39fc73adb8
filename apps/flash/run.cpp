#include "run.h"

#include <algorithm>

#include "esp32/advice.h"
#include "esp32/compressed_write.h"
#include "serial/port.h"

namespace quennick::flash {
namespace {
using SteadyClock = std::chrono::steady_clock;
double secondsSince(TimePoint start, TimePoint now) { return std::chrono::duration<double>(now - start).count(); }
}  // namespace

PortRun::PortRun(const Args& args, firmware::FirmwarePtr firmware, View& view)
    : args_(args),
      firmware_(std::move(firmware)),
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
      window_{[this] { poke(); }},
      options_(JobOptions(args)) {}

esp32::UploadOptions JobOptions(const Args& args) {
  esp32::UploadOptions o;
  o.baud = args.baud;
  o.skipSame = args.skipSame;
  o.compress = args.compress;
  o.startWindow = args.startWait;
  o.expectStart = args.expectStart;
  return o;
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
    w->job.port = port;
    w->job.firmware = esp32::Held(firmware_, args_.force);
    // The image is compressed first, before any port is opened; the live lines say so from the first.
    w->report.step = options_.compress ? esp32::COMPRESSING_TEXT : "waiting";
    w->report.bytes = firmware_->Size();
    w->report.project = firmware_->Project();
    w->report.version = firmware_->Version();
    workers_.push_back(std::move(w));
  }
}

// The image compressed once for every port, before any is opened, each live line saying so meanwhile.
// Bytes that cannot be compressed here are left to each upload, which says why.
void PortRun::compressOnce() {
  if (!options_.compress) return;
  view_.Note(esp32::COMPRESSING_TEXT);
  deflPlan_ = esp32::planCompressedWriteOf(*firmware_);
  if (!deflPlan_) return;
  const std::string done = esp32::compressedText(*deflPlan_);
  for (auto& w : workers_) {
    w->report.step = done;
  }
  view_.Note(done);
}

void ReportUpload(PortReport& r, const flashing::JobEnd& end, const std::string& again) {
  const esp32::UploadOutcome& o = end.outcome;
  r.ok = end.Ok();
  r.unchanged = r.ok && o.unchanged;
  r.interrupted = !r.ok && end.cancelled;
  if (r.ok) r.md5 = o.verifiedMd5;
  if (!o.mac.empty()) r.mac = o.mac;
  r.wireBytes = static_cast<std::int64_t>(o.wireBytes);
  r.compressed = o.compressed;
  if (o.plainAfter) r.plainAfter = o.plainAfter->Text();
  r.seconds = end.seconds;
  r.listened = o.start.listened;
  r.startVerdict = esp32::startVerdictWord(o.start);
  if (o.start.Started()) {
    r.startedProject = o.start.project;
    r.startedVersion = o.start.version;
  }
  if (!r.ok) {
    r.error = o.result.error().Text();
    r.advice = esp32::WhatToDo(o.result.error(), again);
  }
}

// On the port's own thread: the job, then its end handed to the main thread.
void PortRun::upload(Worker& w) {
  w.job.options = options_;
  w.job.options.deflPlan = deflPlan_;
  w.job.options.onIdentified = [&](const std::string& mac) {
    {
      std::lock_guard lock(mu_);
      w.mac = mac;
      ++signals_;
    }
    wake_.notify_all();
  };
  auto end = flashing::Run(w.job, w.chan, &window_, cancel_);
  {
    std::lock_guard lock(mu_);
    w.end = std::move(end);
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
      if (onPortEnd_) onPortEnd_(w->job, w->end);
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
  if (!w.done) w.end = flashing::Abandoned(w.mac, secondsSince(started_, now));
  ReportUpload(r, w.end, "run quennick-flash again");
  view_.Changed();
}

}  // namespace quennick::flash
