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
    } else if (c >= 0x20 && c <= 0x7E) out.push_back(static_cast<char>(c));
  }
  return std::string(trim(out));
}

StartFailure ClassifyStartLine(std::string_view line, bool beforeBlock) {
  if (contains(line, "requires chip rev")) return StartFailure::ChipRevision;
  if (contains(line, "invalid header: 0x") || contains(line, "flash read err")) return StartFailure::NoBootloader;
  if (contains(line, "Brownout detector was triggered") || contains(line, "BROWNOUT_RST"))
    return StartFailure::Brownout;
  if (contains(line, "Guru Meditation Error") || contains(line, "panic'ed") || contains(line, "abort() was called") ||
      contains(line, "Rebooting...") || contains(line, "SW_CPU_RESET"))
    return StartFailure::Panic;
  if (contains(line, "No bootable app") || contains(line, "not bootable")) return StartFailure::NoApplication;
  // Before the application has said who it is, an error line is the bootloader's: it did not load it.
  if (beforeBlock && isLogLine(line, 'E')) return StartFailure::NoApplication;
  // A restart for a reason not named above.
  if (isResetLine(line)) return StartFailure::RestartLoop;
  return StartFailure::None;
}

StartJudgement::StartJudgement(std::string expectedProject, std::string expectedVersion)
    : expectedProject_(std::move(expectedProject)), expectedVersion_(std::move(expectedVersion)) {}

bool StartJudgement::Final() const {
  return verdict_ == StartVerdict::OtherApplication || verdict_ == StartVerdict::DidNotStart ||
         verdict_ == StartVerdict::StayedInLoader || verdict_ == StartVerdict::Unproven;
}

StartVerdict StartJudgement::Feed(std::string_view piece) {
  for (char c : piece) {
    if (Final()) break;
    if (c == '\n') {
      judgeLine(partial_);
      partial_.clear();
    } else if (partial_.size() < MAX_LINE) {
      partial_.push_back(c);
    }
  }
  return verdict_;
}

StartVerdict StartJudgement::Finish() {
  if (!Final() && !partial_.empty()) judgeLine(partial_);
  partial_.clear();
  if (!Final() && inBlock_) endBlock();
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
  const bool describedSame = !expectedProject_.empty() && project_ == expectedProject_;
  if (!project_.empty() && !describedSame) {
    verdict_ = StartVerdict::OtherApplication;
  } else if (describedSame && !version_.empty()) {
    verdict_ = version_ == expectedVersion_ ? StartVerdict::Started : StartVerdict::OtherApplication;
  } else if (project_.empty() && !version_.empty() && version_ != expectedVersion_) {
    verdict_ = StartVerdict::OtherApplication;
  }
  // A block that names the project but not the version proves no start of this image: still
  // undecided, open to failure lines, unproven at the end.
}

void StartJudgement::judgeLine(std::string_view raw) {
  const std::string line = CleanStartLine(raw);
  if (line.empty()) return;

  if (!blockDone_) {
    if (auto p = blockField(line, "Project name:")) {
      project_ = *p;
      if (inBlock_) endBlock();  // the version came first
      else inBlock_ = true;
      return;
    }
    if (auto v = blockField(line, "App version:")) {
      version_ = *v;
      if (inBlock_) endBlock();
      else inBlock_ = true;
      return;
    }
    if (inBlock_) {
      endBlock();  // a block with one of its two fields
      if (Final()) return;
    }
  }

  if (isLoaderLine(line)) return fail(StartVerdict::StayedInLoader, StartFailure::None, line);
  if (isResetLine(line) && ++resets_ >= 2) {
    // The first is the reset the host made; another within the window is a restart loop.
    return fail(StartVerdict::DidNotStart, ClassifyStartLine(line), line);
  }
  if (isResetLine(line)) return;
  const bool beforeBlock = !blockDone_;
  if (const StartFailure f = ClassifyStartLine(line, beforeBlock); f != StartFailure::None)
    return fail(StartVerdict::DidNotStart, f, line);
}

std::optional<core::Error> StartJudgement::Error() const {
  switch (verdict_) {
    case StartVerdict::OtherApplication: {
      const std::string written =
          expectedProject_.empty() ? "firmware" : names(expectedProject_, expectedVersion_);
      return core::Error(OTHER_APPLICATION_TEXT + names(project_, version_) + ", not the " + written +
                         " just written");
    }
    case StartVerdict::DidNotStart:
      return core::Wrap(DID_NOT_START_TEXT, core::Error(line_));
    case StartVerdict::StayedInLoader:
      return core::Error(STAYED_IN_LOADER_TEXT);
    default:
      return std::nullopt;
  }
}

}  // namespace quennick::esp32
