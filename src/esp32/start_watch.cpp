#include "esp32/start_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/seconds.h"
#include "esp32/uploader.h"
#include "firmware/image_format.h"

namespace quennick::esp32 {

std::chrono::milliseconds ConfiguredStartSettle() {
  const char* text = std::getenv("QUENNICK_START_SETTLE");
  return core::ParseSeconds(text ? text : "", 10).value_or(START_SETTLE);
}

std::chrono::milliseconds ConfiguredBeforeWait() {
  const char* text = std::getenv("QUENNICK_BEFORE_WAIT");
  return core::ParseSeconds(text ? text : "", 60).value_or(BEFORE_WINDOW);
}

std::string StartResult::Build() const {
  if (elfSha256.empty()) return compileTime;
  return (compileTime.empty() ? "" : compileTime + ", ") + "ELF " + elfSha256;
}

using namespace std::chrono_literals;

namespace {

// Reads and judges until the verdict is final, the block has closed after a good start (or the settle
// has passed), or the window has passed; a hard window ends everything at `window` after the reset.
Clock::TimePoint watch(Uploader& u, StartJudgement& judgement, Clock::TimePoint resetAt,
                       std::chrono::milliseconds window, std::chrono::milliseconds settle, bool hard);

StartResult resultOf(const StartJudgement& judgement) {
  StartResult r;
  r.listened = true;
  r.verdict = judgement.Verdict();
  r.project = judgement.Project();
  r.version = judgement.Version();
  r.compileTime = judgement.CompileTime();
  r.elfSha256 = judgement.ElfSha256();
  r.line = judgement.Line();
  r.notes = judgement.Notes();
  return r;
}

}  // namespace

StartResult watchStart(Uploader& u, StartJudgement& judgement, Clock::TimePoint resetAt,
                       std::chrono::milliseconds window, std::chrono::milliseconds settle) {
  const auto windowEnd = watch(u, judgement, resetAt, window, settle, false);
  StartResult r = resultOf(judgement);
  r.window = std::chrono::duration_cast<std::chrono::milliseconds>(windowEnd - resetAt);
  return r;
}

StartResult listenBefore(Uploader& u, std::chrono::milliseconds window) {
  (void)u.hardReset();
  const auto resetAt = u.clock->Now();
  StartJudgement judgement(ExpectedBuild{.anyApplication = true});
  // Settle 0: the block's own lines (compile time, ELF digest) are waited for, nothing after them.
  watch(u, judgement, resetAt, window, std::chrono::milliseconds::zero(), true);
  StartResult r = resultOf(judgement);
  r.window = window;
  return r;
}

namespace {

Clock::TimePoint watch(Uploader& u, StartJudgement& judgement, Clock::TimePoint resetAt,
                       std::chrono::milliseconds window, std::chrono::milliseconds settle, bool hard) {
  const Clock& clock = *u.clock;
  // Reads that found nothing count their timeouts too, so the window ends even on a clock that only
  // the caller's sleeps move.
  std::chrono::nanoseconds idle{0};
  const auto now = [&] { return std::max(clock.Now(), resetAt + idle); };
  const auto cap = resetAt + std::max(window, START_WINDOW_CAP);
  auto windowEnd = resetAt + window;
  std::optional<Clock::TimePoint> settleFrom;

  std::uint8_t buf[512];
  while (!judgement.Final()) {
    if (judgement.Verdict() == StartVerdict::Started && !settleFrom) settleFrom = now();
    // However short the settle, the block's own lines (its compile time and ELF digest) are waited
    // for, up to a full settle, so that the build is judged on them whole.
    auto deadline =
        settleFrom ? *settleFrom + (judgement.BlockClosed() ? settle : std::max(settle, START_SETTLE)) : windowEnd;
    if (hard) deadline = std::min(deadline, resetAt + window);
    const auto at = now();
    if (at >= deadline) break;
    // Read no longer than what is left, so the verdict comes as the window or the settle ends.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - at);
    const auto timeout = std::clamp(left, 1ms, 500ms);
    (void)u.port->SetReadTimeout(timeout);
    auto n = u.port->Read(buf);
    if (!n) break;  // the port went away: judged on what came
    if (*n == 0) {
      idle += timeout;
      continue;
    }
    const int before = judgement.Lines();
    judgement.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n));
    // Still printing: still starting.
    if (!hard && judgement.Lines() > before) windowEnd = std::max(windowEnd, std::min(cap, now() + window));
  }
  (void)u.port->SetReadTimeout(PORT_READ_TIMEOUT);
  judgement.Finish();
  return windowEnd;
}

}  // namespace

std::string beforeText(const StartResult& before) {
  if (!before.listened) return "";
  switch (before.verdict) {
    case StartVerdict::Started:
      return "Receiver runs " + firmware::ApplicationName(before.project, before.version);
    case StartVerdict::DidNotStart:
    case StartVerdict::StayedInLoader:
      return "Receiver did not start before the upload: " + before.line;
    default:
      return "Receiver did not say what it runs";
  }
}

std::string startVerdictWord(const StartResult& s) {
  if (!s.listened) return s.verdict == StartVerdict::Undecided ? "" : "not listened";
  switch (s.verdict) {
    case StartVerdict::Started:
      return "started";
    case StartVerdict::OtherApplication:
      return "another application";
    case StartVerdict::OtherBuild:
      return "another build";
    case StartVerdict::DidNotStart:
      return "did not start";
    case StartVerdict::StayedInLoader:
      return "stayed in loader";
    case StartVerdict::Unproven:
      return "not seen";
    case StartVerdict::Undecided:
      break;
  }
  return "";
}

}  // namespace quennick::esp32
