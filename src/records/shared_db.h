#pragma once
// The factory's shared database: PostgreSQL, named by a URL (postgresql://user:password@host/db).
// Rows go there from the journal; the table is made when missing, and the row's UUID as its key makes
// a second sending of the same row harmless.
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "records/journal.h"
#include "records/record.h"

struct pg_conn;

namespace quennick::records {

// The table the rows go to.
inline constexpr const char* SharedTable = "quennick_flash_records";
// How long a connection may take before the server counts as down (libpq waits at least 2 s).
inline constexpr int ConnectTimeoutSeconds = 3;

// The URL with any password replaced by "***", for every message that shows it.
std::string MaskUrl(const std::string& url);

class SharedDb {
 public:
  // Connects, then makes the table when it is missing. Errors read "cannot reach the record
  // database <masked URL>: <reason>"; no password ever appears in them.
  static core::Result<SharedDb> Connect(const std::string& url);

  // Sends rows; each one the server already holds is left as it is. All or none.
  core::Status Send(const std::vector<Record>& rows);
  // The newest rows first.
  core::Result<std::vector<Record>> History(const Query& q);

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  SharedDb(std::string url, pg_conn* c) : url_(std::move(url)), conn_(c) {}
  core::Error error(const std::string& what) const;
  core::Status makeTable();

  std::string url_;  // as given: only ever shown through MaskUrl
  std::unique_ptr<pg_conn, Finish> conn_;
};

struct PushOutcome {
  std::int64_t sent = 0;     // rows the server took in this push
  std::int64_t waiting = 0;  // rows still unsent in the journal
  std::optional<core::Error> error;  // why the rest did not go, when it did not
};

// Every unsent row of the journal to the database, in batches, each marked sent once the server
// has it. A server that is down leaves the rest marked unsent.
PushOutcome Push(Journal& journal, const std::string& url);

}  // namespace quennick::records
