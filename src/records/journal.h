#pragma once
// The station's journal: every record, in an SQLite file of the station's own, with a mark for the
// rows the shared database has not yet taken. Several processes (and threads, each with its own
// Journal) may write at once: the file is in WAL mode and a writer waits for another's lock.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/record.h"

struct sqlite3;

namespace quennick::records {

// The version of the journal's layout this program writes; an older journal is brought up to it. The
// records table's columns follow the column table (columns.h): one it lacks is added when it is opened.
inline constexpr int JournalSchema = 2;

// $XDG_STATE_HOME/quennick/flash-records.sqlite3, ~/.local/state/quennick/... without it.
std::string DefaultJournalPath();

// The cause of an error when the disk under the journal has no room left.
inline constexpr const char* DiskFullText = "the disk is full";

class Journal {
 public:
  // Opens the journal, making it (and its folders) when missing. Errors name the reason:
  // "cannot open the record journal PATH: <reason>".
  static core::Result<Journal> Open(const std::string& path);
  // Opens the journal for reading alone (History, HistoryWaiting), changing nothing on the disk: for
  // a reader who may not write the file or its folder (a read-only mount, another user's journal).
  // A journal of an older layout is read as it is: columns an older program did not write read as
  // empty, and the first layout's rows as taken by no database. Errors: "cannot read the record journal
  // PATH: <reason>"; a journal that is not there fails with the kind NoDevice.
  static core::Result<Journal> OpenForReading(const std::string& path);

  // One more record.
  core::Status Add(const Record& r);

  // Which database has taken which rows is kept per database, named by `target` (SharedDb's Target:
  // host, port and database, whichever role logs in; never a secret), so a database named for the first time receives
  // every row it has not yet taken. A row is waiting for a target until it was taken by it or set
  // aside for it (the server refused it).
  struct Waiting {
    std::int64_t rowid;
    Record record;
  };
  // The oldest rows waiting for `target`, at most `limit`.
  core::Result<std::vector<Waiting>> WaitingFor(const std::string& target, std::size_t limit) const;
  core::Result<std::int64_t> CountWaiting(const std::string& target) const;
  // The rows set aside for `target`, oldest first, each with the server's reason in `reasons`.
  core::Result<std::vector<Waiting>> SetAsideFor(const std::string& target, std::vector<std::string>* reasons) const;
  core::Result<std::int64_t> CountSetAside(const std::string& target) const;
  // After a batch: every row up to `through` (rowid) dealt with, those in `refused` (id, reason) set
  // aside, those in `taken` no longer set aside (a retried row the server now took). One transaction.
  core::Status Delivered(const std::string& target, std::int64_t through, const std::vector<std::string>& taken,
                         const std::vector<std::pair<std::string, std::string>>& refused);

  // The newest rows first. `sent` (when given) receives whether some database has taken each row;
  // `setAside` its server's reason when one refused it, else empty.
  core::Result<std::vector<Record>> History(const Query& q, std::vector<bool>* sent = nullptr,
                                            std::vector<std::string>* setAside = nullptr) const;
  // The newest rows still waiting for `target` or set aside for it, with the reasons of the latter.
  core::Result<std::vector<Record>> HistoryWaiting(const Query& q, const std::string& target,
                                                   std::vector<std::string>* setAside) const;

  const std::string& Path() const { return path_; }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  Journal(std::string path, sqlite3* db)
      : path_(std::move(path)), lockWaitStart_(std::make_unique<std::int64_t>(0)), db_(db) {}
  core::Status setUp();

  // The record's columns to select, each with `prefix`; NULL for a column the journal lacks.
  std::string selectList(std::string_view prefix = "") const;

  std::string path_;
  std::vector<std::string> absent_;  // columns of the record a journal read as it is lacks
  bool delivery_ = true;             // it keeps which database took which rows (not the first layout)
  std::unique_ptr<std::int64_t> lockWaitStart_;  // the busy handler's own: when the current wait began
  std::unique_ptr<sqlite3, Close> db_;
};

// From now on every journal of this process waits for another writer's lock no later than `by`
// (steady clock): a program told to stop at once still writes the rows it can, and never waits on a
// lock past the moment it has promised to be gone. Safe from any thread.
void HurryWriters(std::chrono::steady_clock::time_point by);

// One record into the journal at `path`, opened for it and closed after: for a program that writes
// a row now and then (the wizard, one per attempt).
core::Status KeepRecord(const std::string& path, const Record& r);

}  // namespace quennick::records
