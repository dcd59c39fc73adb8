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
}

TEST(StationView, FiguresCountEachOutcomeAndRateFromTheFirstPlug) {
  StationTally t;
  const TimePoint start{};
  EXPECT_EQ(StationFigures(t, 0, start), "0 flashed, 0 failed, 0 unchanged  ·  - units/h  ·  - s per unit");
  t.Plugged(start);
  t.Plugged(start + 100s);  // only the first plug counts
  t.Add(finished(true, false, 20));
  t.Add(finished(true, true, 4));
  t.Add(finished(false, false, 6, "unplugged"));
  // Three units in 10 minutes: 18 an hour; 30 s over three units.
  EXPECT_EQ(StationFigures(t, 2, start + 600s),
            "1 flashed, 1 failed, 1 unchanged  ·  2 busy  ·  18.0 units/h  ·  10.0 s per unit");
}

}  // namespace
}  // namespace quennick::flash
