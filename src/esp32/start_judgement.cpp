#include "esp32/start_judgement.h"

#include <cctype>

namespace quennick::esp32 {
namespace {

// Whatever the bytes of a line, it is not held beyond this: garbage without a line end is cut.
constexpr std::size_t MAX_LINE = 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// A framework log line of level `level`: the letter, " (", milliseconds since start, ") ".
bool isLogLine(std::string_view line, char level) {
  if (line.size() < 5 || line[0] != level || line[1] != ' ' || line[2] != '(') return false;
  std::size_t i = 3;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  return i > 3 && i < line.size() && line[i] == ')';
}

// The value of an information block field ("Project name:") in a line of the application's start-up
// tag (app_init since framework 5.1, cpu_start before), or nullopt.
std::optional<std::string> blockField(std::string_view line, std::string_view field) {
  for (std::string_view tag : {"app_init: ", "cpu_start: "}) {
    const auto at = line.find(tag);
    if (at == std::string_view::npos) continue;
    const std::string_view message = trim(line.substr(at + tag.size()));
    if (message.starts_with(field)) return std::string(trim(message.substr(field.size())));
  }
  return std::nullopt;
}

// "rst:0xc (SW_CPU_RESET),boot:0x13 ..." is the ROM's first line after every restart.
bool isResetLine(std::string_view line) { return line.starts_with("rst:0x"); }

// Any framework log line: the bootloader or the application is speaking.
bool isAnyLogLine(std::string_view line) {
  for (char level : {'E', 'W', 'I', 'D', 'V'})
    if (isLogLine(line, level)) return true;
  return false;
}

// The ROM could not read a bootloader: once may be retried after its watchdog's reset.
bool isRomComplaint(std::string_view line) {
  return line.starts_with("invalid header: 0x") || line.starts_with("flash read err");
}

// A chip revision refused, in each framework's wording.
bool isRevisionRefusal(std::string_view line) {
  return contains(line, "requires chip rev") || contains(line, "chip revision check failed") ||
         contains(line, "can't run on lower chip revision");
}

bool isPanic(std::string_view line) {
  return contains(line, "Guru Meditation Error") || contains(line, "panic'ed") || contains(line, "abort() was called");
}

// The bootloader's last word when no application it tries can be started. Its complaint about one
// slot ("invalid magic byte" for an empty OTA slot) is not final: it goes on to the next.
bool isNoApplication(std::string_view line) {
  return contains(line, "No bootable app partitions") || contains(line, "Factory app partition is not bootable");
}

// The bootloader has handed over, or the application speaks: a restart from here on is a loop.
bool isApplicationLine(std::string_view line) {
  return contains(line, "Loaded app from partition") || contains(line, " cpu_start: ") ||
         contains(line, " app_init: ") || contains(line, " main_task: ");
}

std::string collapseBlanks(std::string_view s) {
  std::string out;
  for (char c : trim(s)) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isLoaderLine(std::string_view line) {
  return contains(line, "waiting for download") || contains(line, "DOWNLOAD_BOOT");
}

std::string names(const std::string& project, const std::string& version) {
  if (project.empty() && version.empty()) return "an application without a name";
  if (version.empty()) return project;
  if (project.empty()) return "version " + version;
  return project + " " + version;
}

}  // namespace

std::string CleanStartLine(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1B) {
      // ESC [ parameters, then a final byte from @ to ~; a lone ESC goes alone.
      if (i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
      }
      continue;
    }
    if (c == '\t') {
      out.push_back(' ');
    } else if (c >= 0x20 && c <= 0x7E)
      out.push_back(static_cast<char>(c));
  }
  return std::string(trim(out));
}

StartFailure ClassifyStartLine(std::string_view line) {
  if (isRevisionRefusal(line)) return StartFailure::ChipRevision;
  if (isNoApplication(line)) return StartFailure::NoApplication;
  if (isRomComplaint(line)) return StartFailure::NoBootloader;
  if (contains(line, "Brownout detector was triggered") || contains(line, "BROWNOUT_RST"))
    return StartFailure::Brownout;
  if (isPanic(line) || line.starts_with("Backtrace:") || contains(line, "Rebooting...") ||
      contains(line, "SW_CPU_RESET"))
    return StartFailure::Panic;
  // A restart for a reason not named above.
  if (isResetLine(line)) return StartFailure::RestartLoop;
  return StartFailure::None;
}

StartJudgement::StartJudgement(ExpectedBuild expected) : expected_(std::move(expected)) {}

StartJudgement::StartJudgement(std::string expectedProject, std::string expectedVersion)
    : StartJudgement(ExpectedBuild{.project = std::move(expectedProject), .version = std::move(expectedVersion)}) {}

bool StartJudgement::Final() const { return verdict_ != StartVerdict::Undecided && verdict_ != StartVerdict::Started; }

StartVerdict StartJudgement::Feed(std::string_view piece) {
  for (char c : piece) {
    if (Final()) break;
    // What runs is known once its block is whole: whatever comes after it, in the same read or later,
    // is not listened to.
    if (expected_.anyApplication && blockClosed_ && verdict_ == StartVerdict::Started) break;
    if (c == '\n') {
      judgeLine(partial_);
      partial_.clear();
    } else if (partial_.size() < MAX_LINE) {
      partial_.push_back(c);
    }
  }
  return verdict_;
}

// A field of the information block in a line cut off by the end of listening, its value a beginning
// of the one expected ("Compile time: Nov 30 2026 1"): it names nothing yet.
bool StartJudgement::cutShortField(const std::string& line) const {
  const auto beginning = [](const std::string& value, const std::string& expected) {
    return value.size() < expected.size() && expected.starts_with(value);
  };
  if (auto p = blockField(line, "Project name:")) return beginning(*p, expected_.project);
  if (auto v = blockField(line, "App version:")) return beginning(*v, expected_.version);
  if (auto t = blockField(line, "Compile time:"))
    return beginning(collapseBlanks(*t), collapseBlanks(expected_.date + " " + expected_.time));
  return false;
}

StartVerdict StartJudgement::Finish() {
  // A last line without its end is judged as it came, unless it is a field cut short: a compile time
  // or a version cut in the middle is no other build.
  if (!Final() && !partial_.empty() && !cutShortField(CleanStartLine(partial_))) judgeLine(partial_);
  partial_.clear();
  if (!Final() && inBlock_) endBlock();
  if (!Final() && blockDone_) {
    blockClosed_ = true;
    checkBuild();
  }
  // The ROM said it could not read its bootloader, and no start followed.
  if (!Final() && !romComplaint_.empty()) fail(StartVerdict::DidNotStart, StartFailure::NoBootloader, romComplaint_);
  if (verdict_ == StartVerdict::Undecided) verdict_ = StartVerdict::Unproven;
  return verdict_;
}

void StartJudgement::fail(StartVerdict v, StartFailure f, std::string line) {
  verdict_ = v;
  failure_ = f;
  line_ = std::move(line);
}

// The block was seen whole, or as much of it as came: it names the image just written or not.
void StartJudgement::endBlock() {
  inBlock_ = false;
  blockDone_ = true;
  if (expected_.anyApplication) {
    verdict_ = StartVerdict::Started;
    return;
  }
  const std::string& expectedProject = expected_.project;
  const bool describedSame = !expectedProject.empty() && project_ == expectedProject;
  if (!project_.empty() && !describedSame) {
    verdict_ = StartVerdict::OtherApplication;
  } else if (describedSame && !version_.empty()) {
    verdict_ = version_ == expected_.version ? StartVerdict::Started : StartVerdict::OtherApplication;
  } else if (project_.empty() && !version_.empty() && version_ != expected_.version) {
    verdict_ = StartVerdict::OtherApplication;
  }
  // A block that names the project but not the version proves no start of this image: still
  // undecided, open to failure lines, unproven at the end.
  checkBuild();
}

// This project and version: the compile time and the ELF digest's prefix, where the block printed
// them, name the build. Two builds of one version differ only there.
void StartJudgement::checkBuild() {
  if (verdict_ != StartVerdict::Started) return;
  bool other = false;
  const std::string written = collapseBlanks(expected_.date + " " + expected_.time);
  if (!compileTime_.empty() && !written.empty() && collapseBlanks(compileTime_) != written) other = true;
  if (!elfSha_.empty() && !expected_.elfSha256.empty() &&
      (elfSha_.size() > expected_.elfSha256.size() ||
       lower(expected_.elfSha256.substr(0, elfSha_.size())) != lower(elfSha_)))
    other = true;
  // Judged once the block has printed both, or gone on to other lines, so that the error quotes both.
  if (other && (!elfSha_.empty() || blockClosed_)) verdict_ = StartVerdict::OtherBuild;
}

// A line of the application's information block: true when it was one of the fields judged.
bool StartJudgement::judgeBlockLine(const std::string& line) {
  if (auto p = blockField(line, "Project name:")) {
    appBegan_ = true;
    if (blockDone_) return true;
    project_ = *p;
    if (inBlock_)
      endBlock();  // the version came first
    else
      inBlock_ = true;
    return true;
  }
  if (auto v = blockField(line, "App version:")) {
    appBegan_ = true;
    if (blockDone_) return true;
    version_ = *v;
    if (inBlock_)
      endBlock();
    else
      inBlock_ = true;
    return true;
  }
  if (auto t = blockField(line, "Compile time:")) {
    compileTime_ = *t;
    checkBuild();
    return true;
  }
  if (auto h = blockField(line, "ELF file SHA256:")) {
    std::size_t n = 0;
    while (n < h->size() && std::isxdigit(static_cast<unsigned char>((*h)[n]))) ++n;
    elfSha_ = h->substr(0, n);
    checkBuild();
    return true;
  }
  if (inBlock_) endBlock();  // a block with one of its two fields
  if (blockDone_ && !blockClosed_) {
    blockClosed_ = true;
    checkBuild();
  }
  return false;
}

void StartJudgement::judgeLine(std::string_view raw) {
  std::string line = CleanStartLine(raw);
  if (line.empty()) return;
  ++lines_;
  if (judgeBlockLine(line) || Final()) return;

  if (isLoaderLine(line)) return fail(StartVerdict::StayedInLoader, StartFailure::None, line);
  if (isResetLine(line)) {
    // The first is the reset the host made. One more before the application began is the ROM
    // trying again (after a flash read error): the start that follows is listened to. Another
    // after that, one after the application began, or one for a brownout is a loop.
    const StartFailure why = ClassifyStartLine(line);
    if (++resets_ >= 2 && (resets_ >= 3 || appBegan_ || why == StartFailure::Brownout))
      return fail(StartVerdict::DidNotStart, why, line);
    backtrace_.clear();
    slotComplaint_.clear();
    return;
  }
  if (isRomComplaint(line)) {
    // Once may be retried; the ROM finding no bootloader again is final.
    if (romComplaints_++ > 0)
      return fail(StartVerdict::DidNotStart, StartFailure::NoBootloader, romComplaint_.empty() ? line : romComplaint_);
    romComplaint_ = line;
    return;
  }
  // The ROM jumped into the bootloader, or the bootloader speaks: the ROM found what it looked for.
  if (line.starts_with("entry 0x") || isAnyLogLine(line)) romComplaint_.clear();

  if (isRevisionRefusal(line)) return fail(StartVerdict::DidNotStart, StartFailure::ChipRevision, line);
  if (contains(line, "Brownout detector was triggered"))
    return fail(StartVerdict::DidNotStart, StartFailure::Brownout, line);
  if (isPanic(line)) return fail(StartVerdict::DidNotStart, StartFailure::Panic, line);
  if (line.starts_with("Backtrace:")) {
    backtrace_ = line;
    return;
  }
  if (!backtrace_.empty() && (contains(line, "Rebooting...") || contains(line, "CPU halted")))
    return fail(StartVerdict::DidNotStart, StartFailure::Panic, backtrace_);
  if (isNoApplication(line)) {
    // Its last word: the complaint about the slot before it says why.
    std::string told = slotComplaint_.empty() ? line : slotComplaint_ + " / " + line;
    if (!slotComplaint_.empty() && !notes_.empty() && notes_.back() == slotComplaint_) notes_.pop_back();
    return fail(StartVerdict::DidNotStart, StartFailure::NoApplication, std::move(told));
  }
  if (isApplicationLine(line)) appBegan_ = true;
  if (isLogLine(line, 'E') || isLogLine(line, 'W')) {
    // Proves nothing by itself; shown to the user all the same.
    if (isLogLine(line, 'E') && !appBegan_) slotComplaint_ = line;
    if (notes_.size() < MAX_NOTES) notes_.push_back(line);
  }
}

namespace {

// What a failure line told, as the error's kind.
core::ErrorKind kindOf(StartFailure f) {
  switch (f) {
    case StartFailure::Panic:
      return core::ErrorKind::StartCrashed;
    case StartFailure::NoApplication:
      return core::ErrorKind::StartNoApplication;
    case StartFailure::NoBootloader:
      return core::ErrorKind::StartNoBootloader;
    case StartFailure::ChipRevision:
      return core::ErrorKind::StartChipRevision;
    case StartFailure::Brownout:
      return core::ErrorKind::StartBrownout;
    case StartFailure::RestartLoop:
    case StartFailure::None:
      break;
  }
  return core::ErrorKind::StartRestartLoop;
}

}  // namespace

std::optional<core::Error> StartJudgement::Error() const {
  switch (verdict_) {
    case StartVerdict::OtherApplication: {
      const std::string written = expected_.project.empty() ? "firmware" : names(expected_.project, expected_.version);
      return core::Error(core::ErrorKind::StartedOtherApplication,
                         OTHER_APPLICATION_TEXT + names(project_, version_) + ", not the " + written + " just written");
    }
    case StartVerdict::OtherBuild: {
      // What the receiver printed against what the image says, field for field as printed.
      std::string heard, written;
      const auto add = [](std::string& to, const std::string& what) { to += (to.empty() ? "" : ", ") + what; };
      if (!compileTime_.empty()) {
        add(heard, "compiled " + compileTime_);
        add(written, "compiled " + collapseBlanks(expected_.date + " " + expected_.time));
      }
      if (!elfSha_.empty()) {
        add(heard, "ELF SHA256 " + elfSha_);
        add(written, "ELF SHA256 " + expected_.elfSha256.substr(0, elfSha_.size()));
      }
      return core::Error(core::ErrorKind::StartedOtherBuild, OTHER_BUILD_TEXT + names(project_, version_) + " (" +
                                                                 heard + "), not the one just written (" + written +
                                                                 ")");
    }
    case StartVerdict::DidNotStart:
      return core::Wrap(kindOf(failure_), DID_NOT_START_TEXT, core::Error(line_));
    case StartVerdict::StayedInLoader:
      return core::Error(core::ErrorKind::StayedInLoader, STAYED_IN_LOADER_TEXT);
    default:
      return std::nullopt;
  }
}

}  // namespace quennick::esp32
