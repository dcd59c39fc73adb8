#include "run.h"

#include <algorithm>

#include "esp32/compressed_write.h"

namespace quennick::flash {
namespace {
using SteadyClock = std::chrono::steady_clock;
}  // namespace

PortRun::PortRun(const Args& args, firmware::FirmwarePtr firmware, RunView& view)
    : args_(args),
      firmware_(std::move(firmware)),
      view_(view),
      watcher_(
          [this] {
            cancel_.Trigger();
            hub_.Poke();
          },
          [this] {
            {
              std::lock_guard lock(hub_.mu);
              abandon_ = true;
            }
            hub_.wake.notify_all();
          },
          [this] { view_.RestoreCursor(); }),
      options_(JobOptions(args)) {}

RunEnd PortRun::Run() {
  started_ = SteadyClock::now();
  // The image is compressed first, before any port is opened; the live lines say so from the first.
  for (const auto& port : args_.ports)
    ports_.push_back(std::make_unique<PortJob>(port, firmware_, options_.compress ? esp32::COMPRESSING_TEXT : "waiting",
                                               args_.force));
  RunEnd end;
  for (const auto& p : ports_) end.reports.push_back(&p->report);
  view_.Begin(end.reports);
  options_.deflPlan = CompressOnce(*firmware_, options_.compress, [this](const std::string& line) {
    for (auto& p : ports_) p->report.step = line;
    view_.Note(line);
  });
  for (auto& p : ports_) p->thread = std::thread([this, p = p.get()] { upload(*p); });
  follow();
  {
    std::lock_guard lock(hub_.mu);
    end.abandoned = abandon_;
  }
  // Abandoned threads are left to the process's end, which closes their ports.
  if (!end.abandoned)
    for (auto& p : ports_) p->thread.join();
  view_.End();
  end.cancelled = cancel_.Triggered();
  return end;
}

// On the port's own thread: the job, then its end handed to the main thread.
void PortRun::upload(PortJob& p) {
  auto end = p.Upload(hub_, options_, cancel_);
  {
    std::lock_guard lock(hub_.mu);
    p.end = std::move(end);
    p.done = true;
    ++finished_;
  }
  hub_.wake.notify_all();
}

// The main thread until every port has ended: the messages into the view, the ends into the reports.
void PortRun::follow() {
  for (;;) {
    const std::vector<PortJob*> ended = waitForNews();
    const auto now = SteadyClock::now();
    for (auto& p : ports_) p->Drain(view_, now);
    for (PortJob* p : ended) {
      {
        // A port abandoned while winding down ends interrupted.
        std::lock_guard lock(hub_.mu);
        p->Finish(started_, now, "run quennick-flash again");
      }
      view_.Changed();
      if (onPortEnd_) onPortEnd_(p->job, p->end);
    }
    const bool allDone = std::ranges::all_of(ports_, [](auto& p) { return p->report.finished; });
    view_.Refresh(allDone);
    if (allDone) return;
  }
}

// Waits for news from a port (or the view's next redraw); the ports that have ended since.
std::vector<PortJob*> PortRun::waitForNews() {
  std::vector<PortJob*> ended;
  std::unique_lock lock(hub_.mu);
  hub_.wake.wait_until(lock, view_.WakeBy(),
                       [&] { return hub_.news != seenNews_ || finished_ != seenFinished_ || abandon_; });
  seenNews_ = hub_.news;
  seenFinished_ = finished_;
  for (auto& p : ports_) {
    if ((p->done || abandon_) && !p->report.finished) ended.push_back(p.get());
    p->TakeMac(view_);
  }
  return ended;
}

}  // namespace quennick::flash
