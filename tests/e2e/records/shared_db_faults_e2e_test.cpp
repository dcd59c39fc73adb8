// The shared database as a factory runs it: passwords with the characters URLs reserve, libpq's own
// connection strings and environment, a server that takes the connection and then stops answering,
// an administrator's CHECK refusing one row, a second database, and roles that may only INSERT and
// SELECT. One server per test, each case in a database of its own.
#include <signal.h>

#include "pg_server.h"
#include "records/columns.h"
#include "records/journal.h"
#include "records/push.h"
#include "records/shared_db.h"
#include "records_support.h"

namespace quennick::e2e {
namespace {

using test_support::PgServer;

// The program's exit status, or -1 when it had not ended within `limit` (it is then killed).
int waitAtMost(const Spawned& sp, std::chrono::seconds limit) {
  int st = 0;
  if (!PollUntil([&] { return ::waitpid(sp.pid, &st, WNOHANG) == sp.pid; }, limit)) {
    ::kill(sp.pid, SIGKILL);
    ::waitpid(sp.pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A password holding "?", "#" and "%" in each way of writing it (a URL's user information encoded
// and as typed, a URL's query, key=value words, and the host from PGHOST): the rows reach the table,
// --history reads them, and neither the string as shown (libpq's parse of it, rebuilt) nor any
// message shows the password, with the server there or not. Then the server takes the connection and
// stops answering (its process stopped): the push gives up within the statement timeout and its
// margin, the row left waiting.
TEST(SharedDbFaults, SecretsConnectionStringsAndAStoppedServer) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  ASSERT_EQ(pg.Sql("CREATE ROLE station LOGIN PASSWORD 'se?cr#et%41'").first, 0);
  ASSERT_EQ(pg.Sql("CREATE DATABASE factory OWNER station").first, 0);
  TempDir dir;
  const auto file = appImage(dir);
  const std::string encoded = "se%3Fcr%23et%2541";
  const struct {
    std::string name, conninfo, masked;
    std::vector<std::string> env;
  } cases[] = {
      {"URL, encoded", "postgresql://station:" + encoded + "@/factory?host=" + pg.Dir(),
       "postgresql://station:***@/factory?host=" + pg.Dir()},
      {"URL, as typed", "postgresql://station:se?cr#et%2541@/factory?host=" + pg.Dir(),
       "postgresql://station:***@/factory?host=" + pg.Dir()},
      {"URL, the password in the query", "postgresql:///factory?user=station&password=" + encoded + "&host=" + pg.Dir(),
       "postgresql://station:***@/factory?host=" + pg.Dir()},
      {"key=value", "host=" + pg.Dir() + " dbname=factory user=station password='se?cr#et%41'",
       "host=" + pg.Dir() + " dbname=factory user=station password=***"},
      {"key=value, the host from PGHOST",
       "dbname=factory user = station password = se?cr#et%41",
       "dbname=factory user=station password=***",
       {"PGHOST=" + pg.Dir()}},
  };
  const auto shows = [](const std::string& text) {
    for (const std::string piece : {"cr#et", "cr%23et", "et%41", "et%2541"})
      if (text.contains(piece)) return true;
    return false;
  };
  // A receiver flashed with the first: the summary's line.
  Sims sims = startSims(1);
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--records", cases[0].conninfo}));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.contains("Records: 1 taken by " + cases[0].masked + "\n")) << o.out;
  EXPECT_FALSE(shows(o.out + o.err)) << o.out << o.err;
  int rows = 1;
  // One more row in the journal, as a run leaves it.
  const auto addRow = [&] {
    auto journal = records::Journal::Open(dir.File("state/quennick/flash-records.sqlite3"));
    ASSERT_TRUE(journal);
    auto row = records::NewRecord("quennick-flash", "1.0");
    ASSERT_TRUE(row);
    row->port = "/dev/ttyUSB" + std::to_string(rows);
    row->fileName = file;
    row->result = records::ResultFlashed;
    ASSERT_TRUE(journal->Add(*row));
    ++rows;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program under `env` with the case's variables; `away`: wherever they name the server's
    // folder, a folder with no server.
    const auto with = [&](std::vector<std::string> args, bool away = false) {
      std::vector<std::string> all = {"/usr/bin/env"};
      for (const auto& e : c.env) all.push_back(away ? replaced(e, pg.Dir(), dir.File("nowhere")) : e);
      all.insert(all.end(), args.begin(), args.end());
      return all;
    };
    addRow();
    // No server where the string points: the row waits, and the reason shows no password either.
    const std::string away = replaced(c.conninfo, pg.Dir(), dir.File("nowhere"));
    o = RunProgram(dir, with({QUENNICK_FLASH_BIN, "--push-records", "--records", away}, true));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(o.out.starts_with("Records: 0 taken by " + replaced(c.masked, pg.Dir(), dir.File("nowhere")) + ", "))
        << o.out;
    EXPECT_TRUE(o.err.contains("cannot reach the record database")) << o.err;
    EXPECT_FALSE(shows(o.out + o.err)) << o.out << o.err;

    o = RunProgram(dir, with({QUENNICK_FLASH_BIN, "--push-records", "--records", c.conninfo}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "Records: 1 taken by " + c.masked + ", 0 already there, 0 set aside, 0 waiting\n");
    EXPECT_FALSE(shows(o.out + o.err)) << o.out << o.err;
    o = RunProgram(dir, with({QUENNICK_FLASH_BIN, "--history", "--records", c.conninfo}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Lines(o.out).size(), std::size_t(rows)) << o.out;
    EXPECT_FALSE(shows(o.out + o.err)) << o.out << o.err;
  }

  // The server stopped in the middle of a statement: an administrator's lock holds the push's INSERT,
  // and its server process is then stopped, so the server's own statement timeout (3 s here) can no
  // longer end it; the program gives up 2 s after that.
  const std::string url = "postgresql://station:" + encoded + "@/factory?host=" + pg.Dir();
  addRow();
  int holderIn[2];
  ASSERT_EQ(::pipe(holderIn), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(holderIn[0], 0);
    ::close(holderIn[1]);
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::setenv("PGPASSWORD", PgServer::Password, 1);
    ::execl((std::string(PgServer::Bin) + "psql").c_str(), "psql", "-X", "-q", "-h", pg.Dir().c_str(), "-U", "quennick",
            "-d", "factory", nullptr);
    ::_exit(127);
  }
  ::close(holderIn[0]);
  const std::string lock = "BEGIN; LOCK TABLE quennick_flash_records IN ACCESS EXCLUSIVE MODE;\n";
  ASSERT_EQ(::write(holderIn[1], lock.data(), lock.size()), ssize_t(lock.size()));
  ASSERT_TRUE(PollUntil([&] {
    return pg.Sql("SELECT count(*) FROM pg_locks WHERE relation = 'quennick_flash_records'::regclass AND granted",
                  "factory")
               .second == "1";
  }));
  const auto push = SpawnProgram(
      dir, {QUENNICK_FLASH_BIN, "--push-records", "--records", url + "&options=-c%20statement_timeout%3D3s"});
  std::string backend;
  ASSERT_TRUE(PollUntil([&] {
    backend =
        pg.Sql(
              "SELECT pid FROM pg_stat_activity WHERE application_name = 'quennick-flash' AND wait_event_type = 'Lock'",
              "factory")
            .second;
    return !backend.empty();
  }));
  const pid_t stopped = std::stoi(backend);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  const auto since = Clock::now();
  const int status = waitAtMost(push, std::chrono::seconds(20));
  const auto took = Clock::now() - since;
  ::kill(stopped, SIGCONT);
  const std::string commit = "COMMIT;\n";
  EXPECT_EQ(::write(holderIn[1], commit.data(), commit.size()), ssize_t(commit.size()));
  ::close(holderIn[1]);
  ::waitpid(holder, nullptr, 0);
  o = WaitProgram({-1, push.outPath, push.errPath});
  EXPECT_EQ(status, 1) << o.out << o.err;
  // Its own 5 s, not the 20 s this test would wait for ever standing in for.
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_TRUE(o.err.contains("cannot send records to postgresql://station:***@/factory?host=" + pg.Dir() +
                             "&options=-c%20statement_timeout%3D3s: no answer within 5 s"))
      << o.err;
  EXPECT_TRUE(o.out.ends_with(", 0 set aside, 1 waiting\n")) << o.out;
}

// An administrator made the table from the DDL file and lets the stations only INSERT and SELECT, and
// a viewer only SELECT. A CHECK of theirs refuses one receiver's row: the other two arrive, that one
// is set aside with the server's reason (said in the summary, shown by --history with the server's
// rows), and goes once the CHECK is dropped. A second database named later receives every row;
// --history needs SELECT only, shows the station's rows a database has not taken, and shows the
// journal when the server is away.
TEST(SharedDbFaults, RefusedRowSecondDatabaseAndLeastPrivilege) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  for (const std::string sql :
       {"CREATE DATABASE line", "CREATE DATABASE audit", "CREATE DATABASE empty",
        "CREATE ROLE station LOGIN PASSWORD 'station-pw'", "CREATE ROLE viewer LOGIN PASSWORD 'viewer-pw'"})
    ASSERT_EQ(pg.Sql(sql).first, 0) << sql;
  ASSERT_EQ(pg.Sql(std::string("-f ") + QUENNICK_DDL_FILE, "line").first, 0) << pg.log();
  ASSERT_EQ(pg.Sql(std::string("-f ") + QUENNICK_DDL_FILE, "line").first, 0) << "the DDL runs twice";
  for (const std::string sql :
       {"GRANT INSERT, SELECT ON quennick_flash_records TO station", "GRANT SELECT ON quennick_flash_records TO viewer",
        "ALTER TABLE quennick_flash_records ADD CONSTRAINT not_the_third"
        " CHECK (mac <> '24:0a:c4:00:00:02')"})
    ASSERT_EQ(pg.Sql(sql, "line").first, 0) << sql;
  const auto url = [&](const std::string& user, const std::string& db) {
    return "postgresql://" + user + ":" + user + "-pw@/" + db + "?host=" + pg.Dir();
  };
  TempDir dir;
  const auto file = appImage(dir);
  Sims sims = startSims(3);
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--records", url("station", "line")}));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.contains("Records: 2 taken by postgresql://station:***@/line?host=" + pg.Dir() +
                             ", 1 set aside (refused by the server: quennick-flash --history says why)\n"))
      << o.out;
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM quennick_flash_records", "line").second, "2");

  auto rows = history(dir, {"--records", url("viewer", "line")});
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    const bool third = r["mac"] == "24:0a:c4:00:00:02";
    EXPECT_EQ(r["sent"], !third) << r.dump();
    if (third) {
      EXPECT_TRUE(r["set_aside"].get<std::string>().contains("violates check constraint \"not_the_third\""))
          << r.dump();
    } else {
      EXPECT_TRUE(r["set_aside"].is_null()) << r.dump();
    }
  }
  o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--records", url("viewer", "line")});
  EXPECT_TRUE(o.out.contains("  set aside: ")) << o.out;

  // A second database (its table made by the program) takes every row.
  const std::vector<std::string> toAudit = {QUENNICK_FLASH_BIN, "--push-records", "--records",
                                            pg.Url(PgServer::Password, "audit")};
  o = RunProgram(dir, toAudit);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Records: 3 taken by ")) << o.out;
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM quennick_flash_records", "audit").second, "3");

  // The CHECK dropped: the row set aside goes with --push-records.
  const std::vector<std::string> toLine = {QUENNICK_FLASH_BIN, "--push-records", "--records", url("station", "line")};
  o = RunProgram(dir, toLine);
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_TRUE(o.out.contains(", 1 set aside, 0 waiting\n")) << o.out;
  ASSERT_EQ(pg.Sql("ALTER TABLE quennick_flash_records DROP CONSTRAINT not_the_third", "line").first, 0);
  o = RunProgram(dir, toLine);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("Records: 1 taken by ")) << o.out;
  EXPECT_TRUE(o.out.ends_with(", 0 already there, 0 set aside, 0 waiting\n")) << o.out;

  // A database without the table, read by a role that may not make it: the station's three rows,
  // none taken there.
  rows = history(dir, {"--records", url("viewer", "empty")});
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_EQ(r["sent"], false) << r.dump();

  // The server away: the journal.
  o = RunProgram(
      dir, {QUENNICK_FLASH_BIN, "--history", "--json", "--records", "host=" + dir.File("nowhere") + " dbname=line"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Lines(o.out).size(), 3u) << o.out;
  EXPECT_TRUE(o.err.contains("; the station's journal ")) << o.err;
}

}  // namespace
}  // namespace quennick::e2e

namespace quennick::e2e {
namespace {

// A password of one letter, found in nearly every word: the server's and libpq's messages are shown
// as they come. A refused login says the whole reason; a row the server refuses is set aside with
// its reason whole, in the journal and in --history.
TEST(SharedDbFaults, OneLetterPasswordLeavesMessagesWhole) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  for (const std::string sql : {"CREATE ROLE st2 LOGIN PASSWORD 'e'", "CREATE DATABASE line OWNER st2"})
    ASSERT_EQ(pg.Sql(sql).first, 0) << sql;
  ASSERT_EQ(pg.Sql(std::string("-f ") + QUENNICK_DDL_FILE, "line").first, 0) << pg.log();
  ASSERT_EQ(pg.Sql("ALTER TABLE quennick_flash_records OWNER TO st2", "line").first, 0);
  ASSERT_EQ(pg.Sql("ALTER TABLE quennick_flash_records ADD CONSTRAINT never_the_seventh"
                   " CHECK (port <> '/dev/ttyUSB7')",
                   "line")
                .first,
            0);
  const auto url = [&](const std::string& password) {
    return "postgresql://st2:" + password + "@/line?host=" + pg.Dir();
  };
  TempDir dir;

  // The wrong password, "s": the refusal whole.
  auto o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--records", url("s")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.starts_with("quennick-flash: cannot reach the record database postgresql://st2:***@/line?host=" +
                                pg.Dir() + ": connection to server on socket \"" + pg.Dir() +
                                "/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for user \"st2\"; "))
      << o.err;

  // The right one, "e": a row refused by the CHECK keeps the server's reason whole.
  {
    auto journal = records::Journal::Open(dir.File("state/quennick/flash-records.sqlite3"));
    ASSERT_TRUE(journal);
    auto row = records::NewRecord("quennick-flash", "1.0");
    ASSERT_TRUE(row);
    row->port = "/dev/ttyUSB7";
    row->fileName = "firmware.bin";
    row->result = records::ResultFlashed;
    ASSERT_TRUE(journal->Add(*row));
  }
  o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--push-records", "--records", url("e")});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "Records: 0 taken by " + url("***") + ", 0 already there, 1 set aside, 0 waiting\n");
  const auto rows = history(dir, {"--records", url("e")});
  ASSERT_EQ(rows.size(), 1u);
  const std::string reason = rows[0]["set_aside"];
  EXPECT_TRUE(
      reason.starts_with("ERROR:  new row for relation \"quennick_flash_records\" violates check constraint "
                         "\"never_the_seventh\""))
      << reason;
}

// The shared table as the DDL file makes it has the record's columns, in the table's order, each of
// its type and nullability; beside them only the server's own time of receipt.
TEST(SharedDbFaults, TheDdlMakesTheRecordsColumns) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  ASSERT_EQ(pg.Sql(std::string("-f ") + QUENNICK_DDL_FILE).first, 0) << pg.log();
  const auto [status, text] = pg.Sql(
      "SELECT attname || ' ' || format_type(atttypid, atttypmod) || ' ' ||"
      " CASE WHEN attnotnull THEN 'NOT NULL' ELSE 'NULL' END FROM pg_attribute"
      " WHERE attrelid = 'quennick_flash_records'::regclass AND attnum > 0"
      " AND NOT attisdropped AND attname <> 'received_at' ORDER BY attnum");
  ASSERT_EQ(status, 0) << text;
  std::vector<std::string> expected;
  for (const auto& c : records::Columns())
    expected.push_back(std::string(c.name) + " " + c.pgType + (c.nullable ? " NULL" : " NOT NULL"));
  EXPECT_EQ(Lines(text + "\n"), expected);
  EXPECT_EQ(pg.Sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attname = 'received_at'"
                   " AND attrelid = 'quennick_flash_records'::regclass")
                .second,
            "timestamp with time zone");
}

// A name outside ASCII (a port linked under a name in the factory's language) through a session whose
// client encoding the user set to LATIN1, in the environment, in the string or in its options: the
// table holds it whole, as a UTF-8 client reads it back.
TEST(SharedDbFaults, NamesReachTheTableWholeWhateverClientEncodingTheUserSet) {
  PgServer pg;
  ASSERT_TRUE(pg.Ok());
  TempDir dir;
  const std::string name = "/dev/serial/by-id/usb-Prüfplatz_Größe-日本-if00";
  const struct {
    std::string name, conninfo;
    bool environment;
  } cases[] = {
      {"PGCLIENTENCODING", pg.Url(), true},
      {"the string's client_encoding", pg.Url() + "&client_encoding=LATIN1", false},
      {"the string's options", pg.Url() + "&options=-c%20client_encoding%3DLATIN1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = records::Journal::Open(dir.File("journal-" + std::to_string(++n) + ".sqlite3"));
    ASSERT_TRUE(journal) << journal.error().Text();
    auto r = records::NewRecord("quennick-flash", "1.0");
    ASSERT_TRUE(r);
    r->port = name;
    r->fileName = "Größe.bin";
    r->result = records::ResultFlashed;
    ASSERT_TRUE(journal->Add(*r));
    if (c.environment) ::setenv("PGCLIENTENCODING", "LATIN1", 1);
    const auto pushed = records::Push(*journal, c.conninfo);
    ::unsetenv("PGCLIENTENCODING");
    EXPECT_EQ(pushed.taken, 1) << (pushed.error ? pushed.error->Text() : "");
    const auto [status, read] = pg.Sql("SELECT port || ' ' || file_name FROM " + std::string(records::SharedTable) +
                                       " WHERE id = '" + r->id + "'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read, name + " Größe.bin");
  }
}

}  // namespace
}  // namespace quennick::e2e
