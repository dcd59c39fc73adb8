#pragma once
// Ctrl-C (and a polite kill) are taken by a thread of their own; every other thread blocks them.
// The first asks the uploads to stop; the second stops waiting for them: the summary is printed at
// once. Should that not happen within a moment either (a thread stuck in the system), a third signal
// or the moment's end calls the last resort and leaves without it (exit 130).
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quennick::flash {

class SignalWatcher {
 public:
  SignalWatcher(std::function<void()> onFirst, std::function<void()> onSecond, std::function<void()> lastResort);
  ~SignalWatcher();

 private:
  sigset_t set_;
  std::function<void()> onFirst_, onSecond_, lastResort_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace quennick::flash
