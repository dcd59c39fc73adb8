#pragma once
// Listening to the receiver after its restart into the firmware: the lines it prints for a start
// window from the reset, judged as they come (start_judgement.h), until the verdict is known.
#include <chrono>
#include <string>

#include "esp32/clock.h"
#include "esp32/start_judgement.h"

namespace quennick::esp32 {

struct Uploader;

// The start window, counted from the release of EN, and how long a good start is listened to after
// its information block, so that a crash right after it is still caught.
inline constexpr std::chrono::milliseconds START_WINDOW{3000};
inline constexpr std::chrono::milliseconds START_SETTLE{1000};

// What was heard after the restart.
struct StartResult {
  bool listened = false;  // false: listening was off (a window of 0)
  StartVerdict verdict = StartVerdict::Unproven;
  std::string project, version;  // of the information block, when one was seen
  std::string line;              // the receiver's first telling line of a failure, colours stripped
  bool Started() const { return listened && verdict == StartVerdict::Started; }
};

// Reads the port from now until the verdict is final, the settle after a good block has passed, or
// `window` after `resetAt` has passed. A port that fails (unplugged) ends the listening with what
// was judged so far. The judgement is left holding the verdict.
StartResult watchStart(Uploader& u, StartJudgement& judgement, Clock::TimePoint resetAt,
                       std::chrono::milliseconds window, std::chrono::milliseconds settle = START_SETTLE);

// The start verdict as the production record words it: "started", "another application", "did not
// start", "stayed in loader", "not seen", "not listened"; "" when the upload ended before the restart
// (a result still Undecided).
std::string startVerdictWord(const StartResult& s);

}  // namespace quennick::esp32
