#pragma once
// The factory's shared database: PostgreSQL, named by any connection string libpq takes (a URL,
// postgresql://user@host/db, or key=value words such as "host=db dbname=production service=factory"),
// with libpq's environment variables (PGHOST, PGPASSFILE, PGSERVICE, ...) in force where the string
// leaves a setting out. Rows go there from the journal; the row's UUID as its key makes a second
// sending of the same row harmless. Messages name it as MaskConnection shows it.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "records/connection_string.h"
#include "records/journal.h"
#include "records/push.h"  // the way rows reach it
#include "records/record.h"

struct pg_conn;
struct pg_result;

namespace quennick::records {

// The table the rows go to.
inline constexpr const char* SharedTable = "quennick_flash_records";
// How long a connection may take before the server counts as down, unless the connection string, a
// service file or PGCONNECT_TIMEOUT says otherwise (libpq waits at least 2 s).
inline constexpr int ConnectTimeoutSeconds = 3;
// How long the server may take over one statement, unless the string's options or PGOPTIONS set
// statement_timeout: the server ends the statement then; should it not answer at all (a server
// stopped, a link gone quiet), the program gives up ReplyMarginSeconds later.
inline constexpr int StatementTimeoutSeconds = 10;
inline constexpr int ReplyMarginSeconds = 2;

// The database a connection string names, as "host:port/dbname", the environment and service
// file applied: what the journal keeps rows' delivery under. Asks no server.
std::string TargetOf(const std::string& conninfo);

class SharedDb {
 public:
  // Connects. Errors read "cannot reach the record database <MaskConnection's string>: <reason>", the
  // reason libpq's or the server's as it comes (a string CheckConnection refuses is not tried).
  static core::Result<SharedDb> Connect(const std::string& conninfo);

  // "host:port/dbname" of this connection.
  const std::string& Target() const { return target_; }

  struct Sent {
    std::vector<std::string> taken;                            // ids the server took now
    std::vector<std::string> already;                          // ids it already held
    std::vector<std::pair<std::string, std::string>> refused;  // ids it refused, with its reason
    std::optional<core::Error> error;  // why the rest did not go: a connection's or the table's fault
  };
  // Sends rows in one transaction; should the server refuse one (a CHECK, a NOT NULL, a trigger of
  // the administrator's), they go again one by one and only that one is refused. Makes the table
  // (data/quennick-flash-records.sql) when it is missing. Rows of an older table go without the
  // columns it lacks.
  Sent Send(const std::vector<Record>& rows);
  // The newest rows first; none when the table is not there yet. Needs SELECT only.
  core::Result<std::vector<Record>> History(const Query& q);

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  SharedDb(std::string conninfo, pg_conn* c) : conninfo_(std::move(conninfo)), conn_(c) {}
  core::Error error(const std::string& what) const;
  core::Error resultError(const std::string& what, pg_result* r) const;
  core::Status setUp();
  core::Status knowTable(bool make);
  // One statement within the reply limit; nullptr when none came (the connection is then given up).
  pg_result* run(const char* sql, int nParams = 0, const char* const* params = nullptr);

  std::string conninfo_;  // as given: only ever shown through MaskConnection
  std::string target_;
  std::unique_ptr<pg_conn, Finish> conn_;
  std::chrono::milliseconds replyLimit_{0};  // 0: none
  bool timedOut_ = false;
  std::vector<std::string> columns_;  // the table's columns, once it is known to be there
};

}  // namespace quennick::records
