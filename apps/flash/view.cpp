#include "view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto RedrawEvery = 100ms;
constexpr const char* ShowCursor = "\x1b[?25h";

// Columns usable without wrapping (one spare, for terminals that wrap at the last) and rows.
std::pair<std::size_t, std::size_t> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {79, 24};
  return {ws.ws_col > 1 ? ws.ws_col - 1u : 79u, ws.ws_row > 0 ? ws.ws_row : 24u};
}

}  // namespace

std::size_t PortWidth(const std::vector<std::string>& ports) {
  std::size_t width = 0;
  for (const auto& p : ports) width = std::max(width, p.size());
  return width;
}

View::View(bool json, const std::vector<std::string>& ports)
    : out_(json ? stderr : stdout), several_(ports.size() > 1), portWidth_(PortWidth(ports)) {
  const char* term = std::getenv("TERM");
  terminal_ = ::isatty(::fileno(out_)) == 1 && !(term && std::string(term) == "dumb");
}

void View::Begin(std::vector<const PortReport*> reports) {
  reports_ = std::move(reports);
  lastDraw_ = SteadyClock::now();
  if (!terminal_) return;
  std::fputs("\x1b[?25l", out_);  // no cursor blinking over the bars
  draw();
}

void View::Message(PortReport& report, const core::UploadMessage& m, TimePoint now) {
  if (terminal_) {
    dirty_ = true;
  } else if (auto line = report.PlainLine(m)) {
    std::fprintf(out_, "%s%s\n", several_ ? (report.port + ": ").c_str() : "", line->c_str());
  }
  report.Apply(m, now);
}

void View::Note(const std::string& line) {
  if (terminal_) {
    draw();
    lastDraw_ = SteadyClock::now();
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
}

TimePoint View::WakeBy() const {
  return terminal_ && dirty_ ? lastDraw_ + RedrawEvery : SteadyClock::now() + 1s;
}

void View::Refresh(bool allDone) {
  if (!terminal_) std::fflush(out_);
  if (terminal_ && dirty_ && (allDone || SteadyClock::now() - lastDraw_ >= RedrawEvery)) {
    draw();
    lastDraw_ = SteadyClock::now();
    dirty_ = false;
  }
}

void View::End() {
  if (terminal_) std::fputs(ShowCursor, out_);
  std::fflush(out_);
}

void View::RestoreCursor() const {
  if (terminal_) (void)!::write(::fileno(out_), ShowCursor, std::strlen(ShowCursor));
}

// The size is asked afresh each time, so a resized terminal is followed; the cursor goes back up by
// what the previous drawing took.
void View::draw() {
  const auto [columns, rows] = terminalSize(::fileno(out_));
  std::string text;
  if (drawnLines_ > 0) text += "\x1b[" + std::to_string(drawnLines_) + "A";
  const auto lines = LiveView(reports_, portWidth_, columns, rows);
  for (const auto& l : lines) text += "\r\x1b[2K" + l + "\n";
  // A drawing shorter than the last (a resized terminal) leaves no stale lines below it.
  if (lines.size() < drawnLines_) text += "\x1b[J";
  drawnLines_ = lines.size();
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

}  // namespace quennick::flash
