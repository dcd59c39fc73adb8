#include "records/journal.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quennick::records {
namespace {

// How long a writer waits for another's lock before giving up: far beyond any single write.
constexpr auto BusyTimeout = std::chrono::seconds(10);

// The latest moment any writer of the process may wait for a lock (HurryWriters), in steady-clock
// nanoseconds; the far future until someone is in a hurry.
std::atomic<std::int64_t> hurryBy{std::numeric_limits<std::int64_t>::max()};

std::int64_t steadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// SQLite's busy handler: waits in short slices while another process holds the lock, up to the
// busy timeout or the hurry's moment, whichever comes first. `count` is 0 at a wait's first call.
int waitForLock(void* startNs, int count) {
  auto& start = *static_cast<std::int64_t*>(startNs);
  const std::int64_t now = steadyNs(std::chrono::steady_clock::now());
  if (count == 0) start = now;
  const std::int64_t limit = std::min(start + std::chrono::nanoseconds(BusyTimeout).count(), hurryBy.load());
  if (now >= limit) return 0;
  std::this_thread::sleep_for(std::min(std::chrono::nanoseconds(limit - now), std::chrono::nanoseconds(std::chrono::milliseconds(count < 10 ? 1 : 5))));
  return 1;
}

constexpr const char* Columns =
    "id, recorded_at, station, program, program_version, port, mac, chip, file_name, file_sha256, file_md5, "
    "project, firmware_version, bytes, wire_bytes, result, error, start_verdict, seconds, attempt, plain_after";

constexpr const char* CreateV1 =
    "CREATE TABLE IF NOT EXISTS records ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " recorded_at TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " program TEXT NOT NULL,"
    " program_version TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " mac TEXT,"
    " chip TEXT,"
    " file_name TEXT NOT NULL,"
    " file_sha256 TEXT,"
    " file_md5 TEXT,"
    " project TEXT,"
    " firmware_version TEXT,"
    " bytes INTEGER NOT NULL,"
    " wire_bytes INTEGER,"
    " result TEXT NOT NULL,"
    " error TEXT,"
    " start_verdict TEXT,"
    " seconds REAL NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS records_by_time ON records(recorded_at);"
    "CREATE INDEX IF NOT EXISTS records_by_mac ON records(mac, recorded_at);"
    "CREATE INDEX IF NOT EXISTS records_unsent ON records(sent) WHERE sent = 0;";

// Version 2: why the compressed write failed, when the image was then written plain; and which rows
// each database took (every row up to `through`) or refused (set aside with its reason), in place of
// one mark for all. A version 1 journal's marks say nothing of which database: its rows go once more
// to the next named, which keeps each only once.
constexpr const char* UpgradeV2 =
    "ALTER TABLE records ADD COLUMN plain_after TEXT;"
    "DROP INDEX IF EXISTS records_unsent;"
    "CREATE TABLE targets (target TEXT PRIMARY KEY NOT NULL, through INTEGER NOT NULL);"
    "CREATE TABLE set_aside (record_id TEXT NOT NULL, target TEXT NOT NULL, reason TEXT NOT NULL,"
    " at TEXT NOT NULL, PRIMARY KEY (record_id, target));";

core::Error sqliteError(sqlite3* db) { return core::Error(sqlite3_errmsg(db)); }

// Makes the folders of a path (0700: the records are the station's own), as mkdir -p does.
core::Status makeFolders(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) err = ENOTDIR;
    if (err != EEXIST) return core::Fail("cannot make the folder " + dir + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return core::Fail("it is a folder");
  return {};
}

// A prepared statement, finalised on every way out.
struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
  void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void text(int i, const std::optional<std::string>& v) {
    if (v) text(i, *v); else sqlite3_bind_null(s, i);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  std::optional<std::string> column(int i) const {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
};

Record readRow(const Statement& st) {
  Record r;
  r.id = st.column(0).value_or("");
  r.recordedAt = st.column(1).value_or("");
  r.station = st.column(2).value_or("");
  r.program = st.column(3).value_or("");
  r.programVersion = st.column(4).value_or("");
  r.port = st.column(5).value_or("");
  r.mac = st.column(6);
  r.chip = st.column(7);
  r.fileName = st.column(8).value_or("");
  r.fileSha256 = st.column(9);
  r.fileMd5 = st.column(10);
  r.project = st.column(11);
  r.firmwareVersion = st.column(12);
  r.bytes = sqlite3_column_int64(st.s, 13);
  if (sqlite3_column_type(st.s, 14) != SQLITE_NULL) r.wireBytes = sqlite3_column_int64(st.s, 14);
  r.result = st.column(15).value_or("");
  r.error = st.column(16);
  r.startVerdict = st.column(17);
  r.seconds = sqlite3_column_double(st.s, 18);
  r.attempt = sqlite3_column_int(st.s, 19);
  r.plainAfter = st.column(20);
  return r;
}

// Runs SQL without results; SQLITE_BUSY past the busy timeout is an error like any other.
core::Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return core::Fail(sqliteError(db));
  return {};
}

}  // namespace

std::string DefaultJournalPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // The base directory specification: a relative value is to be ignored.
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "") + "/.local/state";
  }
  return base + "/quennick/flash-records.sqlite3";
}

void Journal::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

core::Result<Journal> Journal::Open(const std::string& path) {
  auto fail = [&](core::Error cause) { return core::Fail(core::Wrap("cannot open the record journal " + path, cause)); };
  if (auto made = makeFolders(path); !made) return fail(made.error());
  // A new file is made private (0600) before SQLite opens it, whatever its folder; SQLite gives its
  // -wal and -shm files the same permissions. Only a new one: closing a descriptor of a file this
  // process has open elsewhere would drop SQLite's locks on it.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Journal j(path, raw);
  if (rc != SQLITE_OK) return fail(raw ? sqliteError(raw) : core::Error(sqlite3_errstr(rc)));
  if (auto ready = j.setUp(); !ready) return fail(ready.error());
  return j;
}

// WAL and the busy timeout first; then, in one write transaction so that two processes opening a new
// journal at once make it once, the tables for the schema version it carries.
core::Status Journal::setUp() {
  sqlite3* db = db_.get();
  sqlite3_busy_handler(db, waitForLock, lockWaitStart_.get());
  sqlite3_extended_result_codes(db, 1);
  // Processes opening a new journal at once can meet in its switch to WAL, each holding the lock the
  // other waits for: SQLite then says "database is locked" at once instead of waiting. One of them
  // has switched it a moment later; the others try again, as long as they would wait for a lock.
  std::int64_t since = 0;
  for (int count = 0;; ++count) {
    auto wal = exec(db, "PRAGMA journal_mode=WAL");
    if (wal) break;
    if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || !waitForLock(&since, count)) return wal;
  }
  // Every commit reaches the disk before it returns (the log is synced at each one): a row written is
  // there after a power loss.
  if (auto sync = exec(db, "PRAGMA synchronous=FULL"); !sync) return sync;
  // A journal already at this version needs no write lock to be opened (the common case, each attempt).
  {
    Statement st(db, "PRAGMA user_version");
    if (st && sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int(st.s, 0) == JournalSchema) return {};
  }
  if (auto begin = exec(db, "BEGIN IMMEDIATE"); !begin) return begin;
  int version = 0;
  {
    Statement st(db, "PRAGMA user_version");
    if (!st || sqlite3_step(st.s) != SQLITE_ROW) {
      exec(db, "ROLLBACK");
      return core::Fail(sqliteError(db));
    }
    version = sqlite3_column_int(st.s, 0);
  }
  if (version > JournalSchema) {
    exec(db, "ROLLBACK");
    return core::Fail("written by a newer program (journal version " + std::to_string(version) + ", this program reads up to " +
                      std::to_string(JournalSchema) + ")");
  }
  // Each version's change in turn, from the one the journal carries.
  const char* steps[] = {CreateV1, UpgradeV2};
  static_assert(std::size(steps) == JournalSchema);
  for (int v = version; v < JournalSchema; ++v) {
    const std::string sql = std::string(steps[v]) + "PRAGMA user_version=" + std::to_string(v + 1) + ";";
    if (auto made = exec(db, sql.c_str()); !made) {
      exec(db, "ROLLBACK");
      return made;
    }
  }
  return exec(db, "COMMIT");
}

core::Status Journal::Add(const Record& r) {
  const std::string sql = std::string("INSERT INTO records (") + Columns +
                          ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21)";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot write to the record journal " + path_, sqliteError(db_.get())));
  st.text(1, r.id);
  st.text(2, r.recordedAt);
  st.text(3, r.station);
  st.text(4, r.program);
  st.text(5, r.programVersion);
  st.text(6, r.port);
  st.text(7, r.mac);
  st.text(8, r.chip);
  st.text(9, r.fileName);
  st.text(10, r.fileSha256);
  st.text(11, r.fileMd5);
  st.text(12, r.project);
  st.text(13, r.firmwareVersion);
  st.integer(14, r.bytes);
  if (r.wireBytes) st.integer(15, *r.wireBytes); else sqlite3_bind_null(st.s, 15);
  st.text(16, r.result);
  st.text(17, r.error);
  st.text(18, r.startVerdict);
  sqlite3_bind_double(st.s, 19, r.seconds);
  st.integer(20, r.attempt);
  st.text(21, r.plainAfter);
  if (sqlite3_step(st.s) != SQLITE_DONE)
    return core::Fail(core::Wrap("cannot write to the record journal " + path_, sqliteError(db_.get())));
  return {};
}

core::Result<std::vector<Journal::Waiting>> Journal::WaitingFor(const std::string& target, std::size_t limit) const {
  const std::string sql = std::string("SELECT ") + Columns +
                          ", rowid FROM records WHERE rowid > coalesce((SELECT through FROM targets WHERE target = ?1), 0)"
                          " ORDER BY rowid LIMIT ?2";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  st.integer(2, static_cast<std::int64_t>(limit));
  std::vector<Waiting> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) out.push_back({sqlite3_column_int64(st.s, 21), readRow(st)});
  if (rc != SQLITE_DONE) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return out;
}

core::Result<std::int64_t> Journal::CountWaiting(const std::string& target) const {
  Statement st(db_.get(),
               "SELECT count(*) FROM records WHERE rowid > coalesce((SELECT through FROM targets WHERE target = ?1), 0)");
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  if (sqlite3_step(st.s) != SQLITE_ROW)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return sqlite3_column_int64(st.s, 0);
}

core::Result<std::vector<Journal::Waiting>> Journal::SetAsideFor(const std::string& target,
                                                                 std::vector<std::string>* reasons) const {
  std::string sql = "SELECT ";
  for (std::string_view cols = Columns;;) {  // each column of records, of r
    const auto comma = cols.find(", ");
    sql += "r." + std::string(cols.substr(0, comma));
    if (comma == std::string_view::npos) break;
    sql += ", ";
    cols.remove_prefix(comma + 2);
  }
  sql += ", r.rowid, s.reason FROM set_aside s JOIN records r ON r.id = s.record_id WHERE s.target = ?1 ORDER BY r.rowid";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  std::vector<Waiting> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out.push_back({sqlite3_column_int64(st.s, 21), readRow(st)});
    if (reasons) reasons->push_back(st.column(22).value_or(""));
  }
  if (rc != SQLITE_DONE) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return out;
}

core::Result<std::int64_t> Journal::CountSetAside(const std::string& target) const {
  Statement st(db_.get(), "SELECT count(*) FROM set_aside WHERE target = ?1");
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  if (sqlite3_step(st.s) != SQLITE_ROW)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return sqlite3_column_int64(st.s, 0);
}

core::Status Journal::Delivered(const std::string& target, std::int64_t through, const std::vector<std::string>& taken,
                                const std::vector<std::pair<std::string, std::string>>& refused) {
  auto fail = [&] { return core::Fail(core::Wrap("cannot write to the record journal " + path_, sqliteError(db_.get()))); };
  sqlite3* db = db_.get();
  if (!exec(db, "BEGIN IMMEDIATE")) return fail();
  auto rollback = [&] {
    auto e = fail();
    exec(db, "ROLLBACK");
    return e;
  };
  {
    Statement st(db, "INSERT INTO targets (target, through) VALUES (?1, ?2)"
                     " ON CONFLICT (target) DO UPDATE SET through = max(through, excluded.through)");
    if (!st) return rollback();
    st.text(1, target);
    st.integer(2, through);
    if (sqlite3_step(st.s) != SQLITE_DONE) return rollback();
  }
  if (!taken.empty()) {
    Statement st(db, "DELETE FROM set_aside WHERE record_id = ?1 AND target = ?2");
    if (!st) return rollback();
    for (const auto& id : taken) {
      sqlite3_reset(st.s);
      st.text(1, id);
      st.text(2, target);
      if (sqlite3_step(st.s) != SQLITE_DONE) return rollback();
    }
  }
  if (!refused.empty()) {
    Statement st(db, "INSERT OR REPLACE INTO set_aside (record_id, target, reason, at) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return rollback();
    const std::string now = NowUtc();
    for (const auto& [id, reason] : refused) {
      sqlite3_reset(st.s);
      st.text(1, id);
      st.text(2, target);
      st.text(3, reason);
      st.text(4, now);
      if (sqlite3_step(st.s) != SQLITE_DONE) return rollback();
    }
  }
  if (!exec(db, "COMMIT")) return rollback();
  return {};
}

// Whether some database took the row: it lies within a target's `through` and was not set aside there.
constexpr const char* SentSomewhere =
    "EXISTS (SELECT 1 FROM targets t WHERE t.through >= records.rowid AND NOT EXISTS"
    " (SELECT 1 FROM set_aside s WHERE s.record_id = records.id AND s.target = t.target))";

core::Result<std::vector<Record>> Journal::History(const Query& q, std::vector<bool>* sent,
                                                   std::vector<std::string>* setAside) const {
  const std::string sql = std::string("SELECT ") + Columns + ", " + SentSomewhere +
                          ", (SELECT group_concat(reason, '; ') FROM set_aside s WHERE s.record_id = records.id)"
                          " FROM records" +
                          (q.mac ? " WHERE mac = ?2" : "") + " ORDER BY recorded_at DESC, rowid DESC LIMIT ?1";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.integer(1, static_cast<std::int64_t>(q.limit));
  if (q.mac) st.text(2, *q.mac);
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out.push_back(readRow(st));
    if (sent) sent->push_back(sqlite3_column_int(st.s, 21) != 0);
    if (setAside) setAside->push_back(st.column(22).value_or(""));
  }
  if (rc != SQLITE_DONE) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return out;
}

core::Result<std::vector<Record>> Journal::HistoryWaiting(const Query& q, const std::string& target,
                                                          std::vector<std::string>* setAside) const {
  const std::string sql =
      std::string("SELECT ") + Columns +
      ", (SELECT reason FROM set_aside s WHERE s.record_id = records.id AND s.target = ?3) AS reason FROM records"
      " WHERE (rowid > coalesce((SELECT through FROM targets WHERE target = ?3), 0) OR reason IS NOT NULL)" +
      (q.mac ? std::string(" AND mac = ?2") : std::string()) + " ORDER BY recorded_at DESC, rowid DESC LIMIT ?1";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.integer(1, static_cast<std::int64_t>(q.limit));
  if (q.mac) st.text(2, *q.mac);
  st.text(3, target);
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out.push_back(readRow(st));
    if (setAside) setAside->push_back(st.column(21).value_or(""));
  }
  if (rc != SQLITE_DONE) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return out;
}

void HurryWriters(std::chrono::steady_clock::time_point by) {
  const std::int64_t at = steadyNs(by);
  std::int64_t was = hurryBy.load();
  while (at < was && !hurryBy.compare_exchange_weak(was, at)) {
  }
}

core::Status KeepRecord(const std::string& path, const Record& r) {
  auto journal = Journal::Open(path);
  if (!journal) return core::Fail(journal.error());
  return journal->Add(r);
}

}  // namespace quennick::records
