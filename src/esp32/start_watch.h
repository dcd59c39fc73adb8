#pragma once
// Listening to the receiver after its restart into the firmware: the lines it prints for a start
// window from the reset, judged as they come (start_judgement.h), until the verdict is known.
#include <chrono>
#include <string>
#include <vector>

#include "esp32/clock.h"
#include "esp32/start_judgement.h"

namespace quennick::esp32 {

struct Uploader;

// The start window, counted from the release of EN: a receiver that prints nothing is listened to
// this long. While it keeps printing it is still starting (a large image on a slow flash, a PSRAM
// test, a first boot that encrypts its flash): the window then runs from its last line instead, up
// to START_WINDOW_CAP after the reset. A good start is listened to START_SETTLE after its
// information block, whenever the block came, so that a crash right after it is still caught.
inline constexpr std::chrono::milliseconds START_WINDOW{3000};
inline constexpr std::chrono::milliseconds START_WINDOW_CAP{15000};
inline constexpr std::chrono::milliseconds START_SETTLE{1000};

// The settle the programs use: START_SETTLE, or the seconds QUENNICK_START_SETTLE holds (0 to 10,
// decimals allowed; anything else is ignored). 0 takes the information block alone: the test suite
// sets it for the uploads that are not about the start, which then spend no second listening.
std::chrono::milliseconds ConfiguredStartSettle();

// Before the loader: how long the receiver, reset into its application, is listened to for what it
// runs now, counted from the reset and never longer. The information block comes 0.26 to 0.95 s
// after the reset in published logs; listening stops as soon as it is whole (or a failure is heard),
// so only a receiver that says nothing telling pays the whole of it.
inline constexpr std::chrono::milliseconds BEFORE_WINDOW{1500};
inline constexpr std::chrono::milliseconds BEFORE_WINDOW_MAX{60000};

// The before-listening the programs use: BEFORE_WINDOW, or the seconds QUENNICK_BEFORE_WAIT holds
// (0 to 60, decimals allowed; anything else is ignored). 0 does not listen: the test suite sets it for
// the uploads that are not about what the receiver ran.
std::chrono::milliseconds ConfiguredBeforeWait();

// What was heard after the restart.
struct StartResult {
  bool listened = false;  // false: listening was off (a window of 0)
  StartVerdict verdict = StartVerdict::Unproven;
  std::string project, version;    // of the information block, when one was seen
  std::string line;                // the receiver's first telling line of a failure, colours stripped
  std::vector<std::string> notes;  // its E and W lines that told nothing by themselves
  // The block's "Compile time:" and the hex digits of its "ELF file SHA256:", where it printed them.
  std::string compileTime, elfSha256;
  // The window it was given from the reset: the one asked for, or longer while it kept printing.
  std::chrono::milliseconds window{0};
  bool Started() const { return listened && verdict == StartVerdict::Started; }
  // The build as the block named it: "Nov 30 2026 10:12:40, ELF e160c722f", either part alone, or "".
  std::string Build() const;
};

// Reads the port from now until the verdict is final, the settle after a good block has passed, or
// the window has passed: `window` after `resetAt`, or after the receiver's last line while it keeps
// printing, never past max(window, START_WINDOW_CAP) after `resetAt` (the settle goes past it). A port
// that fails (unplugged) ends the listening with what was judged so far. The judgement is left
// holding the verdict.
StartResult watchStart(Uploader& u, StartJudgement& judgement, Clock::TimePoint resetAt,
                       std::chrono::milliseconds window, std::chrono::milliseconds settle = START_SETTLE);

// Before the loader: resets the receiver into its application (the same lines as the restart after a
// write) and hears what it runs, for `window` from the reset at most. Stops as soon as the information
// block is whole (Started, with its names and build) or a failure is heard (DidNotStart,
// StayedInLoader, with the receiver's own line); Unproven when nothing telling came. Never fails:
// a port that fails ends it with what was heard. Leaves the chip running; the reset into the loader
// follows.
StartResult listenBefore(Uploader& u, std::chrono::milliseconds window);

// The status line of what was heard before the loader: "Receiver runs quennick-receiver 2.3.0",
// "Receiver did not start before the upload: <its line>", "Receiver did not say what it runs"; empty
// when it was not listened to.
std::string beforeText(const StartResult& before);

// The start verdict as the production record words it: "started", "another application",
// "another build", "did not start", "stayed in loader", "not seen", "not listened"; "" when the upload ended before the
// restart (a result still Undecided).
std::string startVerdictWord(const StartResult& s);

}  // namespace quennick::esp32
