/*
 * Turns finished units into log lines and running totals, and keeps a station's terminal showing
 * both. Lines said are held until the next draw, which puts them above the busy ports' live lines
 * and a status line fitted to the width; without a terminal they are printed at once and nothing
 * is drawn. The status line and the closing summary take their figures from the same helper, so
 * they agree.
 */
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

// An interrupted report would count as failed here, so the caller leaves those out.
void StationTally::Add(const PortReport& r) {
  if (r.ok && r.unchanged) {
    ++unchanged;
  } else if (r.ok) {
    ++flashed;
  } else {
    ++failed;
  }
  // Failed and unchanged units add their time too, so the average per unit covers all three
  // outcomes.
  unitSeconds += r.seconds;
}

std::string UnitResult(const PortReport& r) { return r.ok && r.unchanged ? "already flashed" : Result(r); }

std::string UnitLogLine(const PortReport& r, const std::string& clock, std::size_t portWidth) {
  std::string line = clock + "  " + (r.ok ? "✓ " : "✗ ") + PadRight(Escaped(r.port), portWidth) + "  " +
                     PadRight(r.mac.empty() ? "-" : r.mac, MacWidth) + "  " + PadRight(UnitResult(r), ResultWidth) +
                     textf("  %6.1f s", r.seconds) + BeforeText(r);
  if (r.startedProject) {
    line += "  started " + *r.startedProject + " " + r.startedVersion.value_or("");
  } else if (!r.startVerdict.empty()) {
    line += "  start: " + r.startVerdict;
  }
  if (!r.ok && !r.interrupted && !r.error.empty()) line += "  " + r.error;
  return line;
}

namespace {

constexpr const char* Between = "  ·  ";

struct Figures {
  std::string counts, busy, rate, perUnit;
};

Figures figures(const StationTally& t, std::size_t busy, TimePoint now) {
  Figures f;
  f.counts = textf("%zu flashed, %zu failed, %zu unchanged", t.flashed, t.failed, t.unchanged);
  if (busy > 0) f.busy = textf("%zu busy", busy);
  const auto lasted = now - t.started;
  // Before RateAfter a dash stands in for the rate; later, 3 units in 1800 s give 3 * 3600 / 1800
  // = 6.0 units/h.
  f.rate = lasted >= RateAfter ? textf("%.1f units/h", static_cast<double>(t.Units()) * 3600.0 /
                                                           std::chrono::duration<double>(lasted).count())
                               : "- units/h";
  f.perUnit = t.Units() > 0 ? textf("%.1f s per unit", t.unitSeconds / static_cast<double>(t.Units())) : "- s per unit";
  return f;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes: the separator is 6 bytes but
// 5 columns.
std::size_t width(const std::string& s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string StationFigures(const StationTally& t, std::size_t busy, TimePoint now) {
  const Figures f = figures(t, busy, now);
  return f.counts + (f.busy.empty() ? "" : Between + f.busy) + Between + f.rate + Between + f.perUnit;
}

std::string StatusLine(const StationTally& t, std::size_t busy, TimePoint now, std::size_t columns) {
  const Figures f = figures(t, busy, now);
  // The parts in the line's order, each with its rank: the lower, the longer it stays.
  struct Part {
    std::string text;
    int rank;
    bool shown = false;
  };
  std::vector<Part> parts = {{"Station: ", 4}, {f.counts, 0}, {f.busy, 1}, {f.rate, 3}, {f.perUnit, 2}};
  if (busy == 0) parts.push_back({"waiting for receivers", 1});
  const auto line = [&] {
    std::string s;
    bool figure = false;
    for (const auto& p : parts) {
      if (!p.shown || p.text.empty()) continue;
      // The label takes no separator and does not count as a figure, so the first figure follows
      // it directly.
      if (p.rank == 4) {
        s += p.text;
        continue;
      }
      s += (figure ? Between : "") + p.text;
      figure = true;
    }
    return s;
  };
  // Parts are tried by rank, and one that overflows is dropped while shorter ones may still get
  // in. With 70 columns and nobody busy, counts of 32 and the waiting text make 58; the time per
  // unit (78) and the rate (74) are dropped, yet the label fits at 67. Rank 0 stays even when too
  // wide, which leaves the cutting to FitColumns.
  for (int rank = 0; rank <= 4; ++rank) {
    for (auto& p : parts) {
      if (p.rank != rank) continue;
      p.shown = true;
      if (rank > 0 && width(line()) > columns) p.shown = false;
    }
  }
  return FitColumns(line(), columns);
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
    const auto [columns, rows] = Size();
    // Lines said since the last draw are still pending; drawing them with no live lines shows them
    // before the view closes.
    Draw(pending_, {}, columns, rows);
    pending_.clear();
  }
  View::End();
}

// The lines said scroll up above the live area, which is drawn anew below them each time.
void StationView::draw(const std::vector<const PortReport*>& busy, const StationTally& tally) {
  const auto [columns, rows] = Size();
  // The width only grows, so the columns do not jump back when a long-named port leaves.
  for (const auto* r : busy) portWidth_ = std::max(portWidth_, Escaped(r->port).size());
  // The live lines leave a row for the status line.
  auto lines = LiveView(busy, portWidth_, columns, rows > 2 ? rows - 1 : 2);
  lines.push_back(StatusLine(tally, busy.size(), SteadyClock::now(), columns));
  Draw(pending_, lines, columns, rows);
  pending_.clear();
}

}  // namespace quennick::flash
