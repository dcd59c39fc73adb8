// The shared database end to end, against a real PostgreSQL server: the rows reach its table, a server
// that goes away mid-run leaves them waiting in the journal, --push-records sends them once however
// often they are sent, and a bad URL or a refused login is said plainly, never with the password.
#include "pg_server.h"
#include "records_support.h"
#include "station_support.h"

namespace quennick::e2e {
namespace {

using test_support::PgServer;

std::string journalOf(const TempDir& dir) { return dir.File("state/quennick/flash-records.sqlite3"); }

TEST(SharedDb, RowsReachTheTableAndWaitOutAServerThatWentAway) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  TempDir dir;
  const auto file = appImage(dir);

  // Two receivers with the server up: both rows in its table, marked sent in the journal.
  Sims sims = startSims(2);
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--records", pg.Url()}));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Records: 2 taken by postgresql://quennick:***@/postgres?host=" + pg.Dir() + "\n"),
            std::string::npos)
      << o.out;
  auto journal = history(dir, {});
  auto shared = history(dir, {"--records", pg.Url()});
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(ids(shared), ids(journal));
  for (const auto& r : journal) EXPECT_EQ(r["sent"], true);
  EXPECT_EQ(shared[0]["firmware_version"], "2.4.1");
  EXPECT_EQ(shared[0]["file_sha256"], journal[0]["file_sha256"]);

  // Four more; the server stops while they are written (one receiver falls silent at block 400, so
  // the run lasts seconds beyond that). The flash succeeds where it can and the rows wait.
  devsim::Options stall;
  stall.faults.stopAtBlock = 400;
  Sims more = startSims(3, 2);
  auto stalled = devsim::Simulator::Start(stall);
  ASSERT_TRUE(stalled);
  more.push_back(std::move(*stalled));
  const auto run = SpawnProgram(dir, FlashArgs(more, file, {"--records", pg.Url()}));
  ASSERT_TRUE(PollUntil([&] { return Slurp(run.outPath).find("Writing block") != std::string::npos; }));
  pg.Stop();
  o = WaitProgram(run);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("Records: 4 rows waiting in " + journalOf(dir) + " (cannot reach the record database"),
            std::string::npos)
      << o.out;
  journal = history(dir, {});
  ASSERT_EQ(journal.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(journal[i]["sent"], false) << journal[i].dump();

  // Back: --push-records sends the four; again, nothing; and rows sent a second time (their marks
  // lost) are no duplicates.
  ASSERT_TRUE(pg.Start());
  const std::vector<std::string> push = {QUENNICK_FLASH_BIN, "--push-records", "--records", pg.Url()};
  o = RunProgram(dir, push);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Records: 4 taken by " + std::string("postgresql://quennick:***@/postgres?host=") + pg.Dir() +
                       ", 0 already there, 0 set aside, 0 waiting\n");
  EXPECT_EQ(RunProgram(dir, push).out.find("Records: 0 taken"), 0u);
  sqlite(journalOf(dir), "DELETE FROM targets");
  o = RunProgram(dir, push);
  EXPECT_EQ(
      o.out.find("Records: 0 taken by postgresql://quennick:***@/postgres?host=" + pg.Dir() + ", 6 already there"), 0u)
      << o.out;
  shared = history(dir, {"--records", pg.Url()});
  EXPECT_EQ(shared.size(), 6u);
  EXPECT_EQ(ids(shared), ids(history(dir, {})));
  EXPECT_EQ(history(dir, {"--records", pg.Url(), "--mac", "24:0a:c4:00:00:03"}).size(), 1u);
}

// A string libpq does not take (bad arguments, exit 2) and a refused login (the station's journal shown
// instead): each a clear error, no password in any output. A run with the refused login still
// flashes, and keeps its row waiting.
TEST(SharedDb, BadUrlAndRefusedLoginAreSaidWithoutThePassword) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  TempDir dir;
  const std::string masked = "postgresql://quennick:***@/postgres?host=" + pg.Dir();
  const struct {
    std::string url;
    int status;
    std::string error;
  } cases[] = {
      // A string libpq cannot parse is not shown at all, nor what libpq quotes of it but a keyword.
      {std::string("mysql://quennick:") + PgServer::Password + "@db/records", 2,
       "cannot reach the record database ***: not a connection string libpq takes: "
       "missing \"=\" after \"***\" in connection info string"},
      {pg.Url() + "&colour=blue", 2,
       "cannot reach the record database ***: not a connection string libpq takes: invalid URI query parameter: "
       "\"colour\""},
      {pg.Url("wrong-" + std::string(PgServer::Password)), 0,
       "cannot reach the record database postgresql://quennick:***@/postgres?host=" + pg.Dir() +
           ": connection to server on socket \"" + pg.Dir() +
           "/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for user \"quennick\"; the station's "
           "journal " +
           journalOf(dir) + " follows"},
  };
  for (const auto& c : cases) {
    const auto o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--records", c.url});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, "quennick-flash: " + c.error + "\n");
    EXPECT_EQ(o.err.find(PgServer::Password), std::string::npos);
  }
  const auto file = appImage(dir);
  Sims sims = startSims(1);
  const auto o = RunProgram(dir, FlashArgs(sims, file, {"--records", cases[2].url}));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Records: 1 row waiting"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("password authentication failed"), std::string::npos) << o.out;
  EXPECT_EQ((o.out + o.err).find(PgServer::Password), std::string::npos);
}

// A flashing station runs for days: each unit's row reaches the shared database while it runs, not
// only when it is ended.
TEST(SharedDb, AStationsRowsReachTheDatabaseWhileItRuns) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  TempDir dir;
  Station st(dir, {"--records", pg.Url()});
  st.Start();
  auto sim = st.Plug("ttyUSB0", 7);
  EXPECT_EQ(st.Unit(1)["result"], "flashed");
  // The journal marks the row taken once the server has it; the station is still running.
  EXPECT_TRUE(PollUntil([&] {
    const auto rows = st.Rows();
    return rows.size() == 1 && rows[0]["sent"] == true;
  }));
  const auto shared = st.Rows({"--records", pg.Url()});
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]["mac"], macText(7));
  EXPECT_EQ(shared[0]["sent"], true);
  const auto o = st.Stop();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.contains("Records: 0 taken by postgresql://quennick:***@")) << o.err;  // all went before
}

}  // namespace
}  // namespace quennick::e2e
