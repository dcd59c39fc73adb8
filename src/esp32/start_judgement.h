#pragma once
// Judging what the receiver prints after its reset into the firmware: the ROM's lines, the
// second-stage bootloader's and the application's, at 115200 baud. The text is taken as it arrives:
// in pieces, with garbage from the speed switch first, lines ending "\r\n" or "\n", log lines wrapped
// in ANSI colour codes. Only whole lines are judged until the listening ends.
//
// Only a failure fails: a panic (Guru Meditation, abort(), a backtrace and "Rebooting..."), a
// brownout, a restart loop, the ROM loader waiting for download, the bootloader giving up on every
// application, the ROM finding no bootloader more than once, a chip revision refused. Healthy
// receivers print E and W lines of their own (a blank core-dump partition, no PSRAM, OTA data that
// falls back to the factory slot, a build logging at WARN): those are kept to be shown, and prove
// nothing either way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quennick::esp32 {

enum class StartVerdict {
  Undecided,         // nothing telling yet
  Started,           // the information block names the image just written (final once the settle has passed)
  OtherApplication,  // the information block names another project or version
  DidNotStart,       // a failure line, or a restart loop
  StayedInLoader,    // the ROM loader came up again: the boot pin was still held
  Unproven,          // the listening ended with nothing telling: silence proves nothing
  OtherBuild,        // the block names this project and version, but its compile time or ELF digest is another build's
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

// The kind of failure a quoted failure line (colour codes stripped) tells, or None: a reset reason
// line tells the reason of the restart. Whether a line is final depends on what came before it; the
// judgement decides that, this only names what the line is about (for the advice).
StartFailure ClassifyStartLine(std::string_view line);

// A line as the user is shown it: ANSI escape sequences and bytes outside printable ASCII removed,
// line ends and trailing blanks cut.
std::string CleanStartLine(std::string_view raw);

// The error texts of the failure verdicts (the first wraps the receiver's telling line).
inline constexpr const char* DID_NOT_START_TEXT = "the receiver did not start the firmware";
inline constexpr const char* STAYED_IN_LOADER_TEXT = "the receiver stayed in its bootloader after the reset";
inline constexpr const char* OTHER_APPLICATION_TEXT = "the receiver started ";
inline constexpr const char* OTHER_BUILD_TEXT = "the receiver started another build of ";
// The error of a start not seen when one is expected.
inline constexpr const char* START_NOT_SEEN_TEXT = "the receiver's start was not seen";

// What the image just written says of itself (its application description); all empty when it
// carries none (then any information block is another application's).
struct ExpectedBuild {
  std::string project, version;
  std::string date, time;  // "Nov 30 2026", "10:12:40": the block prints "Compile time: <date> <time>"
  std::string elfSha256;   // hex digits; the block prints a prefix of them
  // Nothing was written: whatever application the block names is what the receiver runs (Started),
  // compared with nothing, and nothing after the whole block is judged. Heard before the loader, to
  // know what the receiver held.
  bool anyApplication = false;
};

class StartJudgement {
 public:
  explicit StartJudgement(ExpectedBuild expected);
  StartJudgement(std::string expectedProject, std::string expectedVersion);

  // Takes the next piece of text and returns the verdict so far. Started stays open to a failure
  // line (and to the rest of the block) until the caller's settle time has passed; the failure
  // verdicts are final.
  StartVerdict Feed(std::string_view piece);
  // The listening ended: a last unterminated line is judged (unless it is a field of the block cut
  // short, a beginning of the value expected), then an undecided judgement is Unproven
  // (or a failure, when the ROM's complaint about its bootloader was the last thing it said).
  StartVerdict Finish();

  StartVerdict Verdict() const { return verdict_; }
  bool Final() const;
  // Project and version were judged and a line after the block's fields came: the compile time and
  // the ELF digest, where the block prints them, were judged too.
  bool BlockClosed() const { return blockClosed_; }
  // Whole lines judged so far (non-empty once cleaned): the receiver is still printing while it grows.
  int Lines() const { return lines_; }
  // The information block's names (either may be empty when the block lacked it).
  const std::string& Project() const { return project_; }
  const std::string& Version() const { return version_; }
  // The block's "Compile time:" and the hex digits of its "ELF file SHA256:", when it printed them.
  const std::string& CompileTime() const { return compileTime_; }
  const std::string& ElfSha256() const { return elfSha_; }
  // The telling line of a failure, cleaned (with the bootloader's complaint before its last word,
  // when it gave up on its applications).
  const std::string& Line() const { return line_; }
  StartFailure Failure() const { return failure_; }
  // The E and W log lines that told nothing by themselves, cleaned, in order (at most MAX_NOTES).
  const std::vector<std::string>& Notes() const { return notes_; }
  static constexpr std::size_t MAX_NOTES = 20;

  // The error of a failure verdict; nullopt for Started, Unproven and Undecided.
  std::optional<core::Error> Error() const;

 private:
  void judgeLine(std::string_view raw);
  bool judgeBlockLine(const std::string& line);
  void endBlock();
  void checkBuild();
  bool cutShortField(const std::string& line) const;
  void fail(StartVerdict v, StartFailure f, std::string line);

  ExpectedBuild expected_;
  StartVerdict verdict_ = StartVerdict::Undecided;
  StartFailure failure_ = StartFailure::None;
  std::string partial_;  // the line being received
  std::string project_, version_, compileTime_, elfSha_, line_;
  std::vector<std::string> notes_;
  int lines_ = 0;
  bool inBlock_ = false;      // one of project and version seen, the other not yet
  bool blockDone_ = false;    // project and version were judged
  bool blockClosed_ = false;  // a line after the block's fields came
  bool appBegan_ = false;     // the bootloader handed over, or the application spoke
  int resets_ = 0;            // reset reason lines seen
  std::string romComplaint_;  // the ROM's first "flash read err" / "invalid header" not yet followed by a start
  int romComplaints_ = 0;
  std::string backtrace_;      // a backtrace printed, waiting for "Rebooting..."
  std::string slotComplaint_;  // the bootloader's last E line since the last reset
};

}  // namespace quennick::esp32
