#include "station_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "esp32/text.h"

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using esp32::textf;

constexpr auto RedrawEvery = 100ms;
constexpr const char* ShowCursor = "\x1b[?25h";
constexpr std::size_t MacWidth = 17;
constexpr std::size_t ResultWidth = 15;  // "already flashed"

std::string padRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::pair<std::size_t, std::size_t> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {79, 24};
  return {ws.ws_col > 1 ? ws.ws_col - 1u : 79u, ws.ws_row > 0 ? ws.ws_row : 24u};
}

}  // namespace

void StationTally::Plugged(TimePoint now) {
  if (plugged) return;
  plugged = true;
  firstPlug = now;
}

void StationTally::Add(const PortReport& r) {
  if (r.ok && r.unchanged) {
    ++unchanged;
  } else if (r.ok) {
    ++flashed;
  } else {
    ++failed;
  }
  unitSeconds += r.seconds;
}

std::string UnitResult(const PortReport& r) {
  if (r.ok) return r.unchanged ? "already flashed" : "flashed";
  return r.interrupted ? "interrupted" : "failed";
}

std::string UnitLogLine(const PortReport& r, const std::string& clock, std::size_t portWidth) {
  std::string line = clock + "  " + (r.ok ? "✓ " : "✗ ") + padRight(r.port, portWidth) + "  " +
                     padRight(r.mac.empty() ? "-" : r.mac, MacWidth) + "  " + padRight(UnitResult(r), ResultWidth) +
                     textf("  %6.1f s", r.seconds);
  if (r.startedProject) {
    line += "  started " + *r.startedProject + " " + r.startedVersion.value_or("");
  } else if (!r.startVerdict.empty()) {
    line += "  start: " + r.startVerdict;
  }
  if (!r.ok && !r.interrupted && !r.error.empty()) line += "  " + r.error;
  return line;
}

std::string StationFigures(const StationTally& t, std::size_t busy, TimePoint now) {
  std::string s = textf("%zu flashed, %zu failed, %zu unchanged", t.flashed, t.failed, t.unchanged);
  if (busy > 0) s += textf("  ·  %zu busy", busy);
  const double hours = std::chrono::duration<double>(now - t.firstPlug).count() / 3600.0;
  // Units per hour once a unit has ended and a few seconds have passed (before, the figure means nothing).
  if (t.Units() > 0 && hours * 3600 >= 1)
    s += textf("  ·  %.1f units/h", static_cast<double>(t.Units()) / hours);
  else
    s += "  ·  - units/h";
  if (t.Units() > 0)
    s += textf("  ·  %.1f s per unit", t.unitSeconds / static_cast<double>(t.Units()));
  else
    s += "  ·  - s per unit";
  return s;
}

StationView::StationView(bool json) : out_(json ? stderr : stdout) {
  const char* term = std::getenv("TERM");
  terminal_ = ::isatty(::fileno(out_)) == 1 && !(term && std::string(term) == "dumb");
  if (terminal_) std::fputs("\x1b[?25l", out_);
}

void StationView::Say(const std::string& line) {
  if (!terminal_) {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    return;
  }
  pending_.push_back(line);
  dirty_ = true;
}

TimePoint StationView::WakeBy() const {
  // The status line's figures move with the clock: once a second is enough for them.
  return terminal_ && dirty_ ? lastDraw_ + RedrawEvery : SteadyClock::now() + 1s;
}

void StationView::Refresh(const std::vector<const PortReport*>& busy, const StationTally& tally, bool force) {
  if (!terminal_) return;
  const auto now = SteadyClock::now();
  // Lines said are shown at once; the live lines at most every 100 ms, and once a second for the clock.
  if (force || !pending_.empty() || (dirty_ && now - lastDraw_ >= RedrawEvery) || now - lastDraw_ >= 1s) {
    draw(busy, tally);
    lastDraw_ = now;
    dirty_ = false;
  }
}

void StationView::End() {
  if (terminal_) {
    std::string text;
    if (drawnLines_ > 0) text += "\x1b[" + std::to_string(drawnLines_) + "A";
    text += "\r\x1b[J";
    for (const auto& l : pending_) text += l + "\n";
    pending_.clear();
    text += ShowCursor;
    std::fputs(text.c_str(), out_);
    drawnLines_ = 0;
  }
  std::fflush(out_);
}

void StationView::RestoreCursor() const {
  if (terminal_) (void)!::write(::fileno(out_), ShowCursor, std::strlen(ShowCursor));
}

// The lines said scroll up above the live area, which is drawn anew below them each time.
void StationView::draw(const std::vector<const PortReport*>& busy, const StationTally& tally) {
  const auto [columns, rows] = terminalSize(::fileno(out_));
  for (const auto* r : busy) portWidth_ = std::max(portWidth_, r->port.size());
  std::string text;
  if (drawnLines_ > 0) text += "\x1b[" + std::to_string(drawnLines_) + "A";
  text += "\r\x1b[J";
  for (const auto& l : pending_) text += l + "\n";
  pending_.clear();
  // The live lines leave a row for the status line.
  auto lines = LiveView(busy, portWidth_, columns, rows > 2 ? rows - 1 : 2);
  lines.push_back(FitColumns("Station: " + StationFigures(tally, busy.size(), SteadyClock::now()) +
                                 (busy.empty() ? "  ·  waiting for receivers" : ""),
                             columns));
  for (const auto& l : lines) text += l + "\n";
  drawnLines_ = lines.size();
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

}  // namespace quennick::flash
