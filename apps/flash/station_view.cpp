#include "station_view.h"

#include <algorithm>

#include "esp32/text.h"

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using esp32::textf;

constexpr std::size_t ResultWidth = 15;  // "already flashed"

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

std::string UnitResult(const PortReport& r) { return r.ok && r.unchanged ? "already flashed" : Result(r); }

std::string UnitLogLine(const PortReport& r, const std::string& clock, std::size_t portWidth) {
  std::string line = clock + "  " + (r.ok ? "✓ " : "✗ ") + PadRight(r.port, portWidth) + "  " +
                     PadRight(r.mac.empty() ? "-" : r.mac, MacWidth) + "  " + PadRight(UnitResult(r), ResultWidth) +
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

StationView::StationView(bool json) : View(json, Erase::Below, PlainLines::None) {
  HideCursor();
  Changed();
}

void StationView::Say(const std::string& line) {
  if (!Terminal()) {
    Print(line);
    return;
  }
  pending_.push_back(line);
  Changed();
}

void StationView::Refresh(const std::vector<const PortReport*>& busy, const StationTally& tally, bool force) {
  if (!Terminal()) return;
  const auto now = SteadyClock::now();
  // Lines said are shown at once; the live lines at most every 100 ms, and once a second for the
  // status line's figures, which move with the clock.
  if (force || !pending_.empty() || Due(now) || now - LastDraw() >= 1s) draw(busy, tally);
}

void StationView::End() {
  if (Terminal()) {
    Draw(pending_, {});
    pending_.clear();
  }
  View::End();
}

// The lines said scroll up above the live area, which is drawn anew below them each time.
void StationView::draw(const std::vector<const PortReport*>& busy, const StationTally& tally) {
  const auto [columns, rows] = Size();
  for (const auto* r : busy) portWidth_ = std::max(portWidth_, r->port.size());
  // The live lines leave a row for the status line.
  auto lines = LiveView(busy, portWidth_, columns, rows > 2 ? rows - 1 : 2);
  lines.push_back(FitColumns("Station: " + StationFigures(tally, busy.size(), SteadyClock::now()) +
                                 (busy.empty() ? "  ·  waiting for receivers" : ""),
                             columns));
  Draw(pending_, lines);
  pending_.clear();
}

}  // namespace quennick::flash
