// The production record's costs, each the median of its runs:
//   - one attempt into the journal, as quennick-flash writes it (the journal open): goal ≤ 5 ms; the
//     journal syncs its log at every commit (synchronous=FULL), so this is one fsync's cost;
//   - the same through a journal opened for it, as the wizard writes it;
//   - one attempt into the journal and sent to a local PostgreSQL server (connection with its
//     statement timeout, the table's columns, insert, the delivery kept): goal ≤ 20 ms; and apart,
//     the connection and one row over an open one;
//   - quennick-flash --history (the newest 20, and one MAC's) over a journal of 100,000 rows, the
//     whole program as a user runs it: goal ≤ 100 ms.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pg_server.h"
#include "records/journal.h"
#include "records/shared_db.h"

namespace {

using namespace quennick;
using Clock = std::chrono::steady_clock;

double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::nth_element(ms.begin(), ms.begin() + runs / 2, ms.end());
  return ms[static_cast<std::size_t>(runs / 2)];
}

records::Record sampleRow(int i) {
  auto r = records::NewRecord("quennick-flash", "1.0").value();
  r.port = "/dev/ttyUSB" + std::to_string(i % 8);
  char mac[32];
  std::snprintf(mac, sizeof mac, "24:0a:c4:%02x:%02x:%02x", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  r.mac = mac;
  r.chip = "ESP32";
  r.fileName = "/srv/firmware/quennick-receiver-2.4.1.bin";
  r.fileSha256 = std::string(64, 'a');
  r.fileMd5 = std::string(32, 'b');
  r.project = "quennick-receiver";
  r.firmwareVersion = "2.4.1";
  r.bytes = 1048576;
  r.result = records::ResultFlashed;
  r.seconds = 24.5;
  return r;
}

void report(const char* what, double ms, double goal) {
  if (goal > 0)
    std::printf("%-62s %8.2f ms  (goal ≤ %.0f ms)\n", what, ms, goal);
  else
    std::printf("%-62s %8.2f ms\n", what, ms);
  std::fflush(stdout);  // before any fork, so that no child writes it again
}

// The wall time of one quennick-flash run, its output thrown away.
void runFlash(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// 100,000 rows in one transaction, each with its own MAC, times a minute apart.
bool fill(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
      ") INSERT INTO records (id, recorded_at, station, program, program_version, port, mac, chip, file_name,"
      " file_sha256, file_md5, project, firmware_version, bytes, result, seconds, attempt)"
      " SELECT printf('00000000-0000-4000-8000-%012d', i), strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' "
      "minutes'),"
      " 'station-1', 'quennick-flash', '1.0', '/dev/ttyUSB' || (i % 8),"
      " printf('24:0a:c4:%02x:%02x:%02x', (i >> 16) & 255, (i >> 8) & 255, i & 255), 'ESP32', 'fw.bin',"
      " hex(randomblob(32)), hex(randomblob(16)), 'quennick-receiver', '2.4.1', 1048576, 'flashed', 24.5, 1 FROM n";
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quennick-bench-records-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int status = 0;

  {
    auto journal = records::Journal::Open(dir + "/journal.sqlite3");
    if (!journal) {
      std::fprintf(stderr, "bench_records: %s\n", journal.error().Text().c_str());
      return 1;
    }
    int i = 0;
    report("one attempt into the open journal", medianMs(200, [&] { (void)journal->Add(sampleRow(i++)); }), 5);
    report("one attempt into a journal opened for it (the wizard)",
           medianMs(100, [&] { (void)records::KeepRecord(dir + "/journal.sqlite3", sampleRow(i++)); }), 5);
  }

  {
    test_support::PgServer pg;
    if (!pg.Ok()) {
      std::fprintf(stderr, "bench_records: no PostgreSQL server\n");
      status = 1;
    } else {
      auto journal = records::Journal::Open(dir + "/sent.sqlite3");
      int i = 0;
      (void)records::Push(*journal, pg.Url());  // the table made once, as on any later run
      report("one attempt into the journal and sent to a local server",
             medianMs(50,
                      [&] {
                        (void)journal->Add(sampleRow(i++));
                        const auto pushed = records::Push(*journal, pg.Url());
                        if (pushed.error) std::fprintf(stderr, "bench_records: %s\n", pushed.error->Text().c_str());
                      }),
             20);
      report("  of which: the connection (login, table check), once per run",
             medianMs(50, [&] { (void)records::SharedDb::Connect(pg.Url()); }), 0);
      auto db = records::SharedDb::Connect(pg.Url());
      report("  of which: one row sent over an open connection",
             medianMs(50, [&] { (void)db->Send({sampleRow(i++)}); }), 0);
    }
  }

  const std::string big = dir + "/big.sqlite3";
  if (!records::Journal::Open(big) || !fill(big, 100000)) {
    std::fprintf(stderr, "bench_records: cannot fill %s\n", big.c_str());
    status = 1;
  } else {
    const std::string flash = QUENNICK_FLASH_BIN;
    report("quennick-flash --history over 100,000 rows",
           medianMs(21,
                    [&] {
                      runFlash({flash, "--history", "--records-db", big});
                    }),
           100);
    report("quennick-flash --history --mac MAC over 100,000 rows",
           medianMs(21,
                    [&] {
                      runFlash({flash, "--history", "--mac", "24:0a:c4:00:c3:50", "--records-db", big});
                    }),
           100);
    report("quennick-flash --history --json --limit 1000 over 100,000 rows",
           medianMs(21,
                    [&] {
                      runFlash({flash, "--history", "--json", "--limit", "1000", "--records-db", big});
                    }),
           100);
  }
  std::filesystem::remove_all(dir);
  return status;
}
