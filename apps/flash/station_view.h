#pragma once
// What a flashing station shows: a log line for each finished unit, scrolling above the live lines of
// the ports being flashed and a status line of the session's figures (on a terminal); elsewhere the
// log lines alone, as a journal takes them. With --json this goes to standard error.
#include <string>
#include <vector>

#include "report.h"
#include "view.h"

namespace quennick::flash {

// The session's figures.
struct StationTally {
  std::size_t flashed = 0, failed = 0, unchanged = 0;
  double unitSeconds = 0;  // the finished units' time, summed
  TimePoint started{};     // when the station started: the session's own time runs from here

  void Add(const PortReport& r);
  std::size_t Units() const { return flashed + failed + unchanged; }
};

// A finished unit's word, as Result's but "already flashed" for one left unchanged.
std::string UnitResult(const PortReport& r);

// "10:42:07  ✓ /dev/ttyUSB0  24:0a:c4:5e:71:9b  flashed            12.3 s  started quennick-receiver 1.0.0",
// a failure's error last: "10:42:09  ✗ /dev/ttyUSB1  -  failed  3.4 s  unplugged". `clock` is the
// wall-clock time the unit ended.
std::string UnitLogLine(const PortReport& r, const std::string& clock, std::size_t portWidth);

// Units per hour are shown once the session has lasted this long; before, one quick unit would be
// projected into a figure no hour of the station's ever reaches.
inline constexpr std::chrono::minutes RateAfter{5};

// "3 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  41.2 units/h  ·  12.3 s per unit": units per hour
// over the session's own time (from RateAfter on), the mean over the finished units; "-" while
// there is none.
std::string StationFigures(const StationTally& t, std::size_t busy, TimePoint now);

// The status line below the live lines, "Station: " and the figures, "waiting for receivers" when
// none is busy; at most `columns` characters, the less telling parts left out first (the label, units
// per hour, the mean time, what is busy), the counts always kept.
std::string StatusLine(const StationTally& t, std::size_t busy, TimePoint now, std::size_t columns);

class StationView : public View {
 public:
  explicit StationView(bool json);

  // A line that stays: printed above the live lines (at once on a terminal).
  void Say(const std::string& line);
  // The live lines of the busy ports and the status line, redrawn at most every 100 ms on a terminal.
  void Refresh(const std::vector<const PortReport*>& busy, const StationTally& tally, bool force = false);
  // Takes the live lines away and shows the cursor again.
  void End();

 private:
  void draw(const std::vector<const PortReport*>& busy, const StationTally& tally);

  std::vector<std::string> pending_;  // lines said since the last drawing (terminal)
  std::size_t portWidth_ = 12;
};

}  // namespace quennick::flash
