/*
 * Takes termination signals on one thread with sigwait, so that the callbacks run as ordinary code
 * that may lock and allocate.
 */
#include "signals.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "records/journal.h"

namespace quennick::flash {

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

SignalWatcher::SignalWatcher(std::function<void()> onFirst, std::function<void()> onSecond,
                             std::function<void()> lastResort)
    : onFirst_(std::move(onFirst)), onSecond_(std::move(onSecond)), lastResort_(std::move(lastResort)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  // New threads inherit this mask, so the watcher must be built before any other thread starts.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    for (int count = 0;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (stopping_) return;
      if (++count == 1) {
        onFirst_();
        continue;
      }
      const auto second = std::chrono::steady_clock::now();
      records::HurryWriters(second + RowsMoment);
      onSecond_();
      const timespec moment{.tv_sec = LastMoment.count(), .tv_nsec = 0};
      while (sigtimedwait(&set_, nullptr, &moment) < 0 && errno == EINTR) {
      }
      if (stopping_) return;
      lastResort_();
      std::_Exit(130);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // Set before the signal is sent: the signal ends whichever wait the thread is in, and the thread
  // then returns instead of counting another Ctrl-C.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace quennick::flash
