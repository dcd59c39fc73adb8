// The flashing station's lines: a finished unit's log line for each outcome, and the session's
// figures (units per hour from the first plug, mean time per unit).
#include "station_view.h"

#include <gtest/gtest.h>

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;

PortReport finished(bool ok, bool unchanged, double seconds, std::string error = "", bool interrupted = false) {
  PortReport r;
  r.port = "/dev/ttyUSB0";
  r.finished = true;
  r.ok = ok;
  r.unchanged = unchanged;
  r.seconds = seconds;
  r.error = std::move(error);
  r.interrupted = interrupted;
  return r;
}

TEST(StationView, UnitLogLineForEachOutcome) {
  PortReport flashed = finished(true, false, 12.34);
  flashed.mac = "24:0a:c4:5e:71:9b";
  flashed.startVerdict = "started";
  flashed.listened = true;
  flashed.startedProject = "quennick-receiver";
  flashed.startedVersion = "2.4.1";
  PortReport same = flashed;
  same.unchanged = true;
  PortReport notSeen = finished(true, false, 3);
  notSeen.startVerdict = "not seen";
  struct Case {
    PortReport r;
    std::string want;
  };
  const Case cases[] = {
      {flashed,
       "10:42:07  ✓ /dev/ttyUSB0  24:0a:c4:5e:71:9b  flashed            12.3 s  started quennick-receiver 2.4.1"},
      {same, "10:42:07  ✓ /dev/ttyUSB0  24:0a:c4:5e:71:9b  already flashed    12.3 s  started quennick-receiver 2.4.1"},
      {notSeen, "10:42:07  ✓ /dev/ttyUSB0  -                  flashed             3.0 s  start: not seen"},
      {finished(false, false, 4.04, "unplugged"),
       "10:42:07  ✗ /dev/ttyUSB0  -                  failed              4.0 s  unplugged"},
      {finished(false, false, 1, "interrupted", true),
       "10:42:07  ✗ /dev/ttyUSB0  -                  interrupted         1.0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitLogLine(c.r, "10:42:07", 12), c.want);
  // A name's control characters escaped: one unit, one line.
  PortReport odd = finished(true, false, 1);
  odd.port = "/dev/tty\nUSB0";
  EXPECT_EQ(UnitLogLine(odd, "10:42:07", 12),
            "10:42:07  ✓ /dev/tty\\nUSB0  -                  flashed             1.0 s");
}

// Units per hour over the session's own time, from the station's start, and only once that time is
// long enough: one quick unit is no hour's figure.
TEST(StationView, FiguresCountEachOutcomeAndRateOverTheSession) {
  StationTally t;
  const TimePoint start{};
  t.started = start;
  EXPECT_EQ(StationFigures(t, 0, start), "0 flashed, 0 failed, 0 unchanged  ·  - units/h  ·  - s per unit");
  t.Add(finished(true, false, 2.9));
  EXPECT_EQ(StationFigures(t, 1, start + 3s),
            "1 flashed, 0 failed, 0 unchanged  ·  1 busy  ·  - units/h  ·  2.9 s per unit");
  EXPECT_EQ(StationFigures(t, 0, start + RateAfter - 1s),
            "1 flashed, 0 failed, 0 unchanged  ·  - units/h  ·  2.9 s per unit");
  t.Add(finished(true, true, 4));
  t.Add(finished(false, false, 23.1, "unplugged"));
  // Three units in 10 minutes of the session: 18 an hour; 30 s over three units.
  EXPECT_EQ(StationFigures(t, 2, start + 600s),
            "1 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  18.0 units/h  ·  10.0 s per unit");
  // A session with nothing done for long is 0 an hour, which is what it is.
  EXPECT_EQ(StationFigures(StationTally{.started = start}, 0, start + 3600s),
            "0 flashed, 0 failed, 0 unchanged  ·  0.0 units/h  ·  - s per unit");
}

// The status line at any width keeps its counts; the label, the rate, the mean time and what is busy
// go first, in that order.
TEST(StationView, StatusLineKeepsItsCountsAtEveryWidth) {
  StationTally t{.flashed = 3, .failed = 1, .unchanged = 1, .unitSeconds = 30};
  const TimePoint now = t.started + 600s;
  const struct {
    std::size_t busy, columns;
    std::string want;
  } cases[] = {
      {2, 159, "Station: 3 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  30.0 units/h  ·  6.0 s per unit"},
      {0, 159,
       "Station: 3 flashed, 1 failed, 1 unchanged  ·  30.0 units/h  ·  6.0 s per unit  ·  waiting for receivers"},
      {2, 88, "Station: 3 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  30.0 units/h  ·  6.0 s per unit"},
      {2, 80, "3 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  30.0 units/h  ·  6.0 s per unit"},
      {2, 69, "3 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  6.0 s per unit"},
      {2, 50, "3 flashed, 1 failed, 1 unchanged  ·  2 busy"},
      {0, 39, "3 flashed, 1 failed, 1 unchanged"},
      {2, 20, "3 flashed, 1 failed,"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(t, c.busy, now, c.columns), c.want) << c.columns;
}

}  // namespace
}  // namespace quennick::flash
