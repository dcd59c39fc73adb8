#pragma once
// Ctrl-C, a hang-up (the terminal closed, the SSH session dropped) and a polite kill are taken by a
// thread of their own; every other thread blocks them. The first asks the uploads to stop, and each
// port's row is written "interrupted" as it winds down; the second stops waiting for them: the rows
// still to come are written "interrupted" at once, waiting for the journal's lock no longer than
// RowsMoment, and the summary is printed. Should the program not be gone by LastMoment (a thread
// stuck in the system), or a third signal come, the last resort is called and the program leaves
// without more (exit 130).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quennick::flash {

// After the second signal: how long the rows may wait for the journal's lock, and when the last
// resort comes.
inline constexpr std::chrono::seconds RowsMoment{4};
inline constexpr std::chrono::seconds LastMoment{5};

// A closed output (a pipe whose reader went away) makes writes to it fail instead of ending the
// program: the uploads and their rows go on. Called first thing.
void IgnoreBrokenPipes();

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
