#include "records/journal.h"

#include "records/columns.h"

#include "core/system_error.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
  std::this_thread::sleep_for(std::min(std::chrono::nanoseconds(limit - now),
                                       std::chrono::nanoseconds(std::chrono::milliseconds(count < 10 ? 1 : 5))));
  return 1;
}

// The records table's columns, each with `prefix` ("r." for a join): "id, recorded_at, ...".
std::string columnList(std::string_view prefix = "") {
  std::string out;
  for (const auto& c : Columns()) out += (out.empty() ? "" : ", ") + std::string(prefix) + c.name;
  return out;
}

// A new journal: the records table as the column table has it; which rows each database took (every
// row up to `through`) or refused (set aside with its reason).
std::string createJournal() {
  std::string sql = "CREATE TABLE IF NOT EXISTS records (";
  for (const auto& c : Columns()) {
    sql += std::string(&c == Columns().data() ? "" : ", ") + c.name + " " + c.sqliteType;
    if (c.key) sql += " PRIMARY KEY";
    if (!c.nullable) sql += " NOT NULL";
  }
  return sql +
         ");"
         "CREATE INDEX IF NOT EXISTS records_by_time ON records(recorded_at);"
         "CREATE INDEX IF NOT EXISTS records_by_mac ON records(mac, recorded_at);"
         "CREATE TABLE IF NOT EXISTS targets (target TEXT PRIMARY KEY NOT NULL, through INTEGER NOT NULL);"
         "CREATE TABLE IF NOT EXISTS set_aside (record_id TEXT NOT NULL, target TEXT NOT NULL, reason TEXT NOT NULL,"
         " at TEXT NOT NULL, PRIMARY KEY (record_id, target));";
}

// From version 1 to 2: which rows each database took or refused, in place of one mark ("sent", left
// unread) for all. A version 1 journal's marks say nothing of which database: its rows go once more
// to the next named, which keeps each only once. (Its missing columns are added as for any version.)
constexpr const char* UpgradeV2 =
    "DROP INDEX IF EXISTS records_unsent;"
    "CREATE TABLE targets (target TEXT PRIMARY KEY NOT NULL, through INTEGER NOT NULL);"
    "CREATE TABLE set_aside (record_id TEXT NOT NULL, target TEXT NOT NULL, reason TEXT NOT NULL,"
    " at TEXT NOT NULL, PRIMARY KEY (record_id, target));";

// SQLite's words for its last error, and where a system call failed under it, the system's reason:
// "the disk is full" for a disk with no room (SQLite itself may only say "disk I/O error"),
// "unable to open database file: permission denied".
core::Error sqliteError(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  const int err = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && err == ENOSPC))
    return core::Error(core::ErrorKind::DiskFull, ENOSPC, DiskFullText);
  if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && err != 0)
    return core::Wrap(sqlite3_errmsg(db), core::SystemFailure(err));
  return core::Error(sqlite3_errmsg(db));
}

// Makes the folders of a path (0700: the records are the station's own), as mkdir -p does. A folder
// that is there is left alone, even where this user may not make it; one that is not there and cannot
// be made, or cannot even be looked for, is named with the system's reason.
core::Status makeFolders(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0700) == 0) continue;
    const int made = errno;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return core::Fail(core::Wrap("cannot make the folder " + dir, core::SystemFailure(ENOTDIR)));
    }
    const int looked = errno;
    if (looked == ENOENT) return core::Fail(core::Wrap("cannot make the folder " + dir, core::SystemFailure(made)));
    return core::Fail(core::Wrap("cannot reach the folder " + dir, core::SystemFailure(looked)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return core::Fail("it is a folder");
  return {};
}

// The folder a path's file lies in.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A prepared statement, finalised on every way out.
struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
  void text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void text(int i, const std::optional<std::string>& v) {
    if (v)
      text(i, *v);
    else
      sqlite3_bind_null(s, i);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  std::optional<std::string> column(int i) const {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
};

// Binds a column's value to parameter i.
void bindValue(const Statement& st, int i, const Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) {
    sqlite3_bind_text(st.s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
  } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
    sqlite3_bind_int64(st.s, i, *n);
  } else if (const auto* d = std::get_if<double>(&v)) {
    sqlite3_bind_double(st.s, i, *d);
  } else {
    sqlite3_bind_null(st.s, i);
  }
}

// The record of a row whose first columns are columnList()'s.
Record readRow(const Statement& st) {
  Record r;
  int i = 0;
  for (const auto& c : Columns()) {
    Value v;
    if (sqlite3_column_type(st.s, i) != SQLITE_NULL) {
      switch (c.kind) {
        case ColumnKind::Text:
          v = *st.column(i);
          break;
        case ColumnKind::Integer:
          v = std::int64_t{sqlite3_column_int64(st.s, i)};
          break;
        case ColumnKind::Real:
          v = sqlite3_column_double(st.s, i);
          break;
      }
    }
    c.set(r, v);
    ++i;
  }
  return r;
}

// The index of the first column after the record's in a row that starts with columnList().
int afterRecord(int k = 0) { return static_cast<int>(Columns().size()) + k; }

// Runs SQL without results; SQLITE_BUSY past the busy timeout is an error like any other.
core::Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return core::Fail(sqliteError(db));
  return {};
}

// The columns of the table that the journal's records table lacks (all of them when it has none).
core::Result<std::vector<const Column*>> missingColumns(sqlite3* db) {
  Statement st(db, "SELECT name FROM pragma_table_info('records')");
  if (!st) return core::Fail(sqliteError(db));
  std::vector<std::string> have;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) have.push_back(st.column(0).value_or(""));
  if (rc != SQLITE_DONE) return core::Fail(sqliteError(db));
  std::vector<const Column*> out;
  for (const auto& c : Columns())
    if (std::ranges::find(have, c.name) == have.end()) out.push_back(&c);
  return out;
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
  auto fail = [&](core::Error cause) {
    return core::Fail(core::Wrap("cannot open the record journal " + path, cause));
  };
  if (auto made = makeFolders(path); !made) return fail(made.error());
  // A new file is made private (0600) before SQLite opens it, whatever its folder; SQLite gives its
  // -wal and -shm files the same permissions. Only a new one: closing a descriptor of a file this
  // process has open elsewhere would drop SQLite's locks on it.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return fail(core::Wrap("cannot make a file in the folder " + folderOf(path), core::SystemFailure(errno)));
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Journal j(path, raw);
  if (rc != SQLITE_OK) return fail(raw ? sqliteError(raw) : core::Error(sqlite3_errstr(rc)));
  // SQLite opens a file it may not write for reading alone, and says so only at the first write.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    const int err = ::access(path.c_str(), W_OK) == 0 ? EACCES : errno;
    return fail(core::Wrap("cannot write to it", core::SystemFailure(err)));
  }
  if (auto ready = j.setUp(); !ready) return fail(ready.error());
  return j;
}

core::Result<Journal> Journal::OpenForReading(const std::string& path) {
  auto fail = [&](core::Error cause) {
    return core::Fail(core::Wrap("cannot read the record journal " + path, cause));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(core::SystemFailure(errno));
  if (S_ISDIR(st.st_mode)) return fail(core::Error("it is a folder"));
  // A reader of a journal in WAL mode shares the writers' index (the -shm file): SQLite opens it for
  // reading where it may not write it, and makes it where it may. Where neither can be (a folder this
  // user may not write, a read-only mount) and no log is left beside the journal (the last writer
  // closed it, every row in the file itself), the file alone is read, as one that does not change.
  const auto open = [&](const std::string& name, int flags) -> core::Result<Journal> {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Journal j(path, raw);
    if (rc != SQLITE_OK) return core::Fail(raw ? sqliteError(raw) : core::Error(sqlite3_errstr(rc)));
    sqlite3_busy_handler(raw, waitForLock, j.lockWaitStart_.get());
    sqlite3_extended_result_codes(raw, 1);
    Statement version(raw, "PRAGMA user_version");
    if (!version || sqlite3_step(version.s) != SQLITE_ROW) return core::Fail(sqliteError(raw));
    const int v = sqlite3_column_int(version.s, 0);
    if (v > JournalSchema)
      return core::Fail(core::Error("written by a newer program (journal version " + std::to_string(v) +
                                    ", this program reads up to " + std::to_string(JournalSchema) + ")"));
    // A journal of the first layout is read as it is: which database took its rows is not known.
    j.delivery_ = v >= 2;
    auto missing = missingColumns(raw);
    if (!missing) return core::Fail(missing.error());
    for (const Column* c : *missing) j.absent_.emplace_back(c->name);
    return j;
  };
  auto j = open(path, SQLITE_OPEN_READONLY);
  if (j) return j;
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) != 0 && errno == ENOENT) {
    std::string uri = "file:";
    for (const unsigned char ch : path) {
      if (std::isalnum(ch) || std::strchr("/-._~", ch)) {
        uri += static_cast<char>(ch);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        uri += hex;
      }
    }
    if (auto whole = open(uri + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)) return whole;
  }
  return fail(j.error());
}

std::string Journal::selectList(std::string_view prefix) const {
  std::string out;
  for (const auto& c : Columns()) {
    out += out.empty() ? "" : ", ";
    out += std::ranges::find(absent_, c.name) != absent_.end() ? "NULL" : std::string(prefix) + c.name;
  }
  return out;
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
  // A journal already at this version and with every column needs no write lock to be opened (the
  // common case, each attempt).
  {
    Statement st(db, "PRAGMA user_version");
    if (st && sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int(st.s, 0) == JournalSchema) {
      auto missing = missingColumns(db);
      if (!missing) return core::Fail(missing.error());
      if (missing->empty()) return {};
    }
  }
  if (auto begin = exec(db, "BEGIN IMMEDIATE"); !begin) return begin;
  const auto rollback = [&](core::Status failed) {
    exec(db, "ROLLBACK");
    return failed;
  };
  int version = 0;
  {
    Statement st(db, "PRAGMA user_version");
    if (!st || sqlite3_step(st.s) != SQLITE_ROW) return rollback(core::Fail(sqliteError(db)));
    version = sqlite3_column_int(st.s, 0);
  }
  if (version > JournalSchema)
    return rollback(core::Fail("written by a newer program (journal version " + std::to_string(version) +
                               ", this program reads up to " + std::to_string(JournalSchema) + ")"));
  // A new journal is made as this version has it; an older one gets each later version's change in turn.
  const char* upgrades[] = {UpgradeV2};  // to version 2, ...
  static_assert(std::size(upgrades) == JournalSchema - 1);
  if (version == 0) {
    if (auto made = exec(db, createJournal().c_str()); !made) return rollback(made);
  } else {
    for (int v = version; v < JournalSchema; ++v)
      if (auto made = exec(db, upgrades[v - 1]); !made) return rollback(made);
  }
  // Columns added to the record since the journal was made (a journal of any version, and one written
  // by an older program of this version): its earlier rows have none.
  auto missing = missingColumns(db);
  if (!missing) return rollback(core::Fail(missing.error()));
  for (const Column* c : *missing) {
    const std::string sql = std::string("ALTER TABLE records ADD COLUMN ") + c->name + " " + c->sqliteType;
    if (auto added = exec(db, sql.c_str()); !added) return rollback(added);
  }
  const std::string stamp = "PRAGMA user_version=" + std::to_string(JournalSchema);
  if (auto stamped = exec(db, stamp.c_str()); !stamped) return rollback(stamped);
  return exec(db, "COMMIT");
}

core::Status Journal::Add(const Record& r) {
  std::string placeholders;
  for (std::size_t i = 1; i <= Columns().size(); ++i) placeholders += (i > 1 ? ",?" : "?") + std::to_string(i);
  const std::string sql = "INSERT INTO records (" + columnList() + ") VALUES (" + placeholders + ")";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot write to the record journal " + path_, sqliteError(db_.get())));
  int i = 1;
  for (const auto& c : Columns()) bindValue(st, i++, c.get(r));
  if (sqlite3_step(st.s) != SQLITE_DONE)
    return core::Fail(core::Wrap("cannot write to the record journal " + path_, sqliteError(db_.get())));
  return {};
}

core::Result<std::vector<Journal::Waiting>> Journal::WaitingFor(const std::string& target, std::size_t limit) const {
  const std::string sql =
      "SELECT " + selectList() +
      ", rowid FROM records WHERE rowid > coalesce((SELECT through FROM targets WHERE target = ?1), 0)"
      " ORDER BY rowid LIMIT ?2";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  st.integer(2, static_cast<std::int64_t>(limit));
  std::vector<Waiting> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(st.s, afterRecord()), readRow(st)});
  if (rc != SQLITE_DONE)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return out;
}

core::Result<std::int64_t> Journal::CountWaiting(const std::string& target) const {
  Statement st(
      db_.get(),
      "SELECT count(*) FROM records WHERE rowid > coalesce((SELECT through FROM targets WHERE target = ?1), 0)");
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  if (sqlite3_step(st.s) != SQLITE_ROW)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return sqlite3_column_int64(st.s, 0);
}

core::Result<std::vector<Journal::Waiting>> Journal::SetAsideFor(const std::string& target,
                                                                 std::vector<std::string>* reasons) const {
  const std::string sql = "SELECT " + selectList("r.") +
                          ", r.rowid, s.reason FROM set_aside s JOIN records r ON r.id = s.record_id"
                          " WHERE s.target = ?1 ORDER BY r.rowid";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.text(1, target);
  std::vector<Waiting> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out.push_back({sqlite3_column_int64(st.s, afterRecord()), readRow(st)});
    if (reasons) reasons->push_back(st.column(afterRecord(1)).value_or(""));
  }
  if (rc != SQLITE_DONE)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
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
  auto fail = [&] {
    return core::Fail(core::Wrap("cannot write to the record journal " + path_, sqliteError(db_.get())));
  };
  sqlite3* db = db_.get();
  if (!exec(db, "BEGIN IMMEDIATE")) return fail();
  auto rollback = [&] {
    auto e = fail();
    exec(db, "ROLLBACK");
    return e;
  };
  {
    Statement st(db,
                 "INSERT INTO targets (target, through) VALUES (?1, ?2)"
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
  const std::string sql =
      "SELECT " + selectList() + ", " + (delivery_ ? SentSomewhere : "0") + ", " +
      (delivery_ ? "(SELECT group_concat(reason, '; ') FROM set_aside s WHERE s.record_id = records.id)" : "NULL") +
      " FROM records" + (q.mac ? " WHERE mac = ?2" : "") + " ORDER BY recorded_at DESC, rowid DESC LIMIT ?1";
  Statement st(db_.get(), sql.c_str());
  if (!st) return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  st.integer(1, static_cast<std::int64_t>(q.limit));
  if (q.mac) st.text(2, *q.mac);
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    out.push_back(readRow(st));
    if (sent) sent->push_back(sqlite3_column_int(st.s, afterRecord()) != 0);
    if (setAside) setAside->push_back(st.column(afterRecord(1)).value_or(""));
  }
  if (rc != SQLITE_DONE)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
  return out;
}

core::Result<std::vector<Record>> Journal::HistoryWaiting(const Query& q, const std::string& target,
                                                          std::vector<std::string>* setAside) const {
  const std::string sql =
      "SELECT " + selectList() +
      (delivery_ ? ", (SELECT reason FROM set_aside s WHERE s.record_id = records.id AND s.target = ?3) AS reason"
                   " FROM records WHERE (rowid > coalesce((SELECT through FROM targets WHERE target = ?3), 0)"
                   " OR reason IS NOT NULL)"
                 : ", NULL AS reason FROM records WHERE ?3 IS NOT NULL") +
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
    if (setAside) setAside->push_back(st.column(afterRecord()).value_or(""));
  }
  if (rc != SQLITE_DONE)
    return core::Fail(core::Wrap("cannot read the record journal " + path_, sqliteError(db_.get())));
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
