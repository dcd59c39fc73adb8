/*
 * Carries port changes from a background thread to the window thread. run() sleeps in the watcher,
 * appends what it reports to news_ under mu_ and asks for a frame. Take() empties news_ in one
 * step, and destruction ends the thread first.
 */
#include "pages/port_follower.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace quennick::pages {

core::Result<std::unique_ptr<PortFollower>> PortFollower::Start(const ports::Roots& roots, const core::Window* window) {
  auto watcher = ports::PortWatcher::Start(roots);
  if (!watcher) return core::Fail(std::move(watcher.error()));
  std::unique_ptr<PortFollower> f(new PortFollower(std::move(*watcher), window));
  try {
    f->thread_ = std::thread([p = f.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return core::Fail(core::Wrap("failed to watch serial ports", core::Error(e.what())));
  }
  return f;
}

PortFollower::PortFollower(std::unique_ptr<ports::PortWatcher> watcher, const core::Window* window)
    : watcher_(std::move(watcher)), window_(window) {}

// The thread is not joinable when starting it threw in Start. stop_ must be set before Wake(), or
// the woken loop could still read false and go back to sleep.
PortFollower::~PortFollower() {
  if (!thread_.joinable()) return;
  stop_ = true;
  watcher_->Wake();
  thread_.join();
}

void PortFollower::run() {
  while (!stop_) {
    // The watcher's own wait: asleep until the system reports a change or Wake() is called. The
    // timeout only bounds a sleep that nothing would end otherwise.
    auto changes = watcher_->Wait(std::chrono::hours(1));
    if (stop_) break;
    if (changes.empty()) continue;
    {
      std::lock_guard lock(mu_);
      // Changes pile up until taken: waits bringing 1 and then 2 leave one list of 3.
      if (!news_) news_.emplace();
      for (auto& c : changes) news_->push_back(std::move(c));
    }
    if (window_) window_->Invalidate();
  }
}

std::optional<std::vector<ports::PortChange>> PortFollower::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(news_, std::nullopt);
}

bool PortFollower::Pending() const {
  std::lock_guard lock(mu_);
  return news_.has_value();
}

}  // namespace quennick::pages
