// How a station ends: Ctrl-C the moment a unit's line is out, and a second Ctrl-C while another
// process holds the journal's lock.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "devsim.h"
#include "station_support.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;

// Reads `fd` until a line is complete or `limit` passes; the line, or what came.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (!got.contains('\n') && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    got += c;
  }
  return got;
}

// Ended the moment a unit's JSON line is out, before the station has even put the unit away: nothing
// was busy, so the session ends as a normal one, 0, without "Interrupted". Repeated, as the moment
// falls a little differently each time.
TEST(StationEnd, CtrlCAsAUnitsLineAppearsIsNoInterruption) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    Station st(dir);
    const int out = st.StartPiped();
    ASSERT_GE(out, 0);
    auto sim = st.Plug("ttyUSB0", 1);
    const std::string line = readLine(out, 30s);
    st.Signal(SIGINT);
    ::close(out);
    ASSERT_TRUE(line.ends_with("\n")) << line << st.Err();
    EXPECT_EQ(Json::parse(line)["result"], "flashed") << line;
    const auto o = st.Stop(0);  // only waited for
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(o.err.contains("Interrupted")) << o.err;
    EXPECT_TRUE(o.err.contains("Summary: 1 flashed, 0 failed, 0 unchanged")) << o.err;
  }
}

// The shared database away: the log says once, on one line, how many rows wait and the server's
// whole message (its line break and tab folded), in the program's words.
TEST(StationEnd, ServerAwayIsSaidOnOneLine) {
  TempDir dir;
  Station st(dir, {"--records", "host=" + dir.File("no-server")});
  st.Start();
  auto sim = st.Plug("ttyUSB0", 1);
  EXPECT_EQ(st.Unit(1)["result"], "flashed");
  const std::string said = "  Records: 1 row waiting (";
  ASSERT_TRUE(PollUntil([&] { return st.Err().contains(said); })) << st.Err();
  const auto o = st.Stop();
  EXPECT_EQ(o.status, 0) << o.err;
  const auto at = o.err.find(said);
  const std::string line = o.err.substr(at, o.err.find('\n', at) - at);
  EXPECT_TRUE(
      line.ends_with("Is the server running locally and accepting connections on that socket?); tried "
                     "again, at most a minute apart"))
      << line;
  EXPECT_FALSE(line.contains('\t')) << line;
  EXPECT_TRUE(line.contains("/no-server/.s.PGSQL.5432\" failed: No such file or directory Is the server")) << line;
}

// A second Ctrl-C while another process holds the journal's lock past the moment the rows are given
// (the first Ctrl-C's row already waiting for it): the row is given up and said so, and the station
// still ends in order, its summary printed, 130; not cut short by the last resort.
TEST(StationEnd, SecondCtrlCWhileTheJournalIsLockedEndsWithTheSummary) {
  TempDir dir;
  Station st(dir);
  st.Start();
  devsim::Options stuck;
  stuck.faults.stallAtBlock = 10;  // a write the receiver never takes
  auto sim = st.Plug("ttyUSB0", 1, stuck);
  ASSERT_TRUE(PollUntil([&] { return sim->GetStats().blocksWritten >= 10; }));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(st.JournalPath().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  st.Signal(SIGINT);
  // Its line is out: the row is next, waiting for the lock.
  EXPECT_EQ(st.Unit(1)["result"], "interrupted");
  st.Signal(SIGINT);
  const auto o = st.Stop(0);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_TRUE(o.err.contains("the record of " + st.Dev("ttyUSB0") + " was not kept")) << o.err;
  EXPECT_TRUE(o.err.contains("Summary: 0 flashed, 0 failed, 0 unchanged")) << o.err;
  EXPECT_TRUE(o.err.ends_with("✗ Interrupted; left unfinished: " + st.Dev("ttyUSB0") + "\n")) << o.err;
}

}  // namespace
}  // namespace quennick::e2e
