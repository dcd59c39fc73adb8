#pragma once
// The configuration page's eyes on the plug: a thread that waits on the port watcher (udev's events,
// inotify) and, when ports appear or vanish, keeps the news for the window thread and asks for a
// frame. Nothing else: the page takes the news on its own thread and lists the ports itself. While
// nothing changes the thread sleeps in the watcher and no frame is asked for.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/redraw.h"
#include "ports/ports.h"
#include "ports/watcher.h"

namespace quennick::pages {

class PortFollower {
 public:
  // Watches `roots` from now on; `window` (may be null) is asked for a frame after each change. An
  // error when the ports cannot be watched (the watcher's).
  static core::Result<std::unique_ptr<PortFollower>> Start(const ports::Roots& roots, const core::Window* window);
  // Wakes the thread and waits for it to end.
  ~PortFollower();
  PortFollower(const PortFollower&) = delete;
  PortFollower& operator=(const PortFollower&) = delete;

  // The changes since the last Take, oldest first; nullopt when nothing changed.
  std::optional<std::vector<ports::PortChange>> Take();
  // Whether changes wait to be taken.
  bool Pending() const;

 private:
  PortFollower(std::unique_ptr<ports::PortWatcher> watcher, const core::Window* window);
  void run();

  std::unique_ptr<ports::PortWatcher> watcher_;
  const core::Window* window_;
  mutable std::mutex mu_;
  std::optional<std::vector<ports::PortChange>> news_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quennick::pages
