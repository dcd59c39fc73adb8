#pragma once
// Judging what the receiver prints after its reset into the firmware: the ROM's lines, the
// second-stage bootloader's and the application's, at 115200 baud. The text is taken as it arrives:
// in pieces, with garbage from the speed switch first, lines ending "\r\n" or "\n", log lines wrapped
// in ANSI colour codes. Only whole lines are judged until the listening ends.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quennick::esp32 {

enum class StartVerdict {
  Undecided,         // nothing telling yet
  Started,           // the information block names the image just written (final once the settle has passed)
  OtherApplication,  // the information block names another project or version
  DidNotStart,       // a failure line, or a second restart within the window
  StayedInLoader,    // the ROM loader came up again: the boot pin was still held
  Unproven,          // the listening ended with nothing telling: silence proves nothing
};

// What a failure line says went wrong, for the advice.
enum class StartFailure {
  None,
  NoBootloader,   // the ROM finds no bootloader it can load
  NoApplication,  // the bootloader finds no application it can start
  ChipRevision,   // the image needs a newer chip revision than the receiver's
  Panic,          // the application crashes (and restarts)
  Brownout,       // the supply sags at every start
  RestartLoop,    // restarts over and over for a reason it did not print
};

// The kind of failure a line (colour codes stripped) tells, or None. `beforeBlock`: the line came
// before the application's information block, where a log line of level E is the bootloader's.
StartFailure ClassifyStartLine(std::string_view line, bool beforeBlock = true);

// A line as the user is shown it: ANSI escape sequences and bytes outside printable ASCII removed,
// line ends and trailing blanks cut.
std::string CleanStartLine(std::string_view raw);

// The error texts of the failure verdicts (the first wraps the receiver's telling line).
inline constexpr const char* DID_NOT_START_TEXT = "the receiver did not start the firmware";
inline constexpr const char* STAYED_IN_LOADER_TEXT = "the receiver stayed in its bootloader after the reset";
inline constexpr const char* OTHER_APPLICATION_TEXT = "the receiver started ";
// The error of a start not seen when one is expected.
inline constexpr const char* START_NOT_SEEN_TEXT = "the receiver's start was not seen";

class StartJudgement {
 public:
  // The project and version of the image just written, from its application description; both empty
  // when it carries none (then any information block is another application's).
  StartJudgement(std::string expectedProject, std::string expectedVersion);

  // Takes the next piece of text and returns the verdict so far. Started stays open to a failure
  // line until the caller's settle time has passed; the failure verdicts are final.
  StartVerdict Feed(std::string_view piece);
  // The listening ended: a last unterminated line is judged, then an undecided judgement is Unproven.
  StartVerdict Finish();

  StartVerdict Verdict() const { return verdict_; }
  bool Final() const;
  // The information block's names (either may be empty when the block lacked it).
  const std::string& Project() const { return project_; }
  const std::string& Version() const { return version_; }
  // The first telling line of a failure, cleaned.
  const std::string& Line() const { return line_; }
  StartFailure Failure() const { return failure_; }

  // The error of a failure verdict; nullopt for Started, Unproven and Undecided.
  std::optional<core::Error> Error() const;

 private:
  void judgeLine(std::string_view raw);
  void endBlock();
  void fail(StartVerdict v, StartFailure f, std::string line);

  std::string expectedProject_, expectedVersion_;
  StartVerdict verdict_ = StartVerdict::Undecided;
  StartFailure failure_ = StartFailure::None;
  std::string partial_;  // the line being received
  std::string project_, version_, line_;
  bool inBlock_ = false;     // one field of the block seen, the other not yet
  bool blockDone_ = false;   // the block was judged
  int resets_ = 0;           // "rst:" lines seen
};

}  // namespace quennick::esp32
