#include "records/shared_db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/columns.h"
#include "records/ddl.h"

namespace quennick::records {
namespace {

// libpq's message without its trailing newline, and its lines joined.
std::string message(const char* raw) {
  std::string text = raw ? raw : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text.empty() ? "no reason given" : text;
}

// Text as valid UTF-8: a byte that is not becomes U+FFFD, so that no row is refused for a port or
// file name in another encoding (and so stays unsent for ever).
std::string utf8(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = n > 0 && i + n <= s.size() && !(n == 2 && c < 0xc2) && !(n == 4 && c > 0xf4);
    for (std::size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (good && n == 3) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      good = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);  // overlong, surrogates
    }
    if (good && n == 4) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      good = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (good) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// A column's value as sent: its text form (nullopt: NULL), cast by the column's type in the INSERT.
std::optional<std::string> sentText(const Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return utf8(*t);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", *d);  // the only real is a duration: to the millisecond
    return std::string(text);
  }
  return std::nullopt;
}

// A column's value from the text the server sends back.
Value readText(const Column& c, const std::optional<std::string>& text) {
  if (!text) return {};
  switch (c.kind) {
    case ColumnKind::Text:
      return *text;
    case ColumnKind::Integer:
      return std::int64_t{std::atoll(text->c_str())};
    case ColumnKind::Real:
      return std::atof(text->c_str());
  }
  return {};
}

// What a SELECT reads of a column: its text as the journal writes it (a UUID as text, a time in UTC
// with milliseconds and a "Z").
std::string selected(const Column& c) {
  const std::string_view type = c.pgType;
  if (type == "uuid") return std::string(c.name) + "::text";
  if (type == "timestamp with time zone")
    return std::string("to_char(") + c.name + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
  return c.name;
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

std::optional<std::string> cell(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// A row of a SELECT over `columns` (as History names them) into a record.
Record readRow(PGresult* r, int row, const std::vector<const Column*>& columns) {
  Record rec;
  for (std::size_t i = 0; i < columns.size(); ++i)
    columns[i]->set(rec, readText(*columns[i], cell(r, row, static_cast<int>(i))));
  return rec;
}

// The settings libpq takes for the string from the string itself, a service file and its environment
// variables (PGCONNECT_TIMEOUT, ...): asked of a connection that stops before it reaches for any
// server, as libpq checks target_session_attrs (given last, so over the string's) before connecting.
std::vector<std::string> settled(const std::string& conninfo) {
  const char* keys[] = {"dbname", "target_session_attrs", nullptr};
  const char* values[] = {conninfo.c_str(), "(none: only the settings are wanted)", nullptr};
  std::vector<std::string> out;
  PGconn* c = PQconnectStartParams(keys, values, 1);
  if (!c) return out;
  if (PQconninfoOption* options = PQconninfo(c)) {
    for (auto* o = options; o->keyword; ++o)
      if (o->val && *o->val) out.emplace_back(o->keyword);
    PQconninfoFree(options);
  }
  PQfinish(c);
  return out;
}

// The connection's keywords: ours where neither the string nor a service file nor the environment
// says otherwise (passed in the parameters, never through the environment, which other threads read
// meanwhile), then the string itself (expanded by libpq). The application's name is libpq's
// fallback; keepalives matter on TCP only.
struct Keywords {
  std::vector<std::string> keys, values;
  std::vector<const char*> k, v;
  Keywords(const std::string& conninfo) {
    const std::vector<std::string> given = settled(conninfo);
    const auto ours = [&](const char* key, const std::string& value) {
      if (std::ranges::find(given, key) != given.end()) return;
      keys.emplace_back(key);
      values.emplace_back(value);
    };
    ours("connect_timeout", std::to_string(ConnectTimeoutSeconds));
    ours("keepalives", "1");
    ours("keepalives_idle", "10");
    ours("keepalives_interval", "5");
    ours("keepalives_count", "3");
    keys.emplace_back("fallback_application_name");
    values.emplace_back("quennick-flash");
    // Then the string, so that what it says of the keys above wins.
    keys.emplace_back("dbname");
    values.emplace_back(conninfo);
    // The rows' text is UTF-8 whatever the station's settings or the string say: another client
    // encoding would garble it in the table or have it refused. After the string, so that it wins.
    keys.emplace_back("client_encoding");
    values.emplace_back("UTF8");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      k.push_back(keys[i].c_str());
      v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
  }
};

std::string targetOf(PGconn* c) {
  const auto text = [](const char* s) { return std::string(s ? s : ""); };
  return text(PQhost(c)) + ":" + text(PQport(c)) + "/" + text(PQdb(c));
}

// Whether the string (or PGOPTIONS) sets a statement timeout of its own.
bool ownStatementTimeout(const std::string& conninfo) {
  std::string options;
  char* err = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err)) {
    for (auto* o = parsed; o->keyword; ++o)
      if (o->val && std::string_view(o->keyword) == "options") options = o->val;
    PQconninfoFree(parsed);
  }
  PQfreemem(err);
  if (const char* env = std::getenv("PGOPTIONS")) options += env;
  return options.find("statement_timeout") != std::string::npos;
}

// A server's refusal of one row rather than of the connection or the table: a data exception (22),
// an integrity constraint (23: a CHECK, a NOT NULL, a foreign key), a trigger's own exception (P0).
bool refusesTheRow(const char* state) {
  return state &&
         (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0 || std::strncmp(state, "P0", 2) == 0);
}

}  // namespace

std::string TargetOf(const std::string& conninfo) {
  Keywords kw(conninfo);
  PGconn* c = PQconnectStartParams(kw.k.data(), kw.v.data(), 1);
  // A connection that failed at once (a server away) still knows what it was to reach.
  std::string target = c && PQdb(c) ? targetOf(c) : MaskConnection(conninfo);
  PQfinish(c);
  return target;
}

void SharedDb::Finish::operator()(pg_conn* c) const { PQfinish(c); }

core::Error SharedDb::error(const std::string& what) const {
  const std::string why = timedOut_ ? "no answer within " + std::to_string(replyLimit_.count() / 1000) + " s"
                                    : message(PQerrorMessage(conn_.get()));
  return core::Wrap(what + " " + MaskConnection(conninfo_), core::Error(why));
}

core::Error SharedDb::resultError(const std::string& what, PGresult* r) const {
  if (!r) return error(what);
  return core::Wrap(what + " " + MaskConnection(conninfo_), core::Error(message(PQresultErrorMessage(r))));
}

core::Result<SharedDb> SharedDb::Connect(const std::string& conninfo) {
  if (auto parsed = CheckConnection(conninfo); !parsed) return core::Fail(parsed.error());
  const std::string reach = "cannot reach the record database " + MaskConnection(conninfo);
  Keywords kw(conninfo);
  SharedDb db(conninfo, PQconnectdbParams(kw.k.data(), kw.v.data(), 1));
  if (!db.conn_) return core::Fail(core::Wrap(reach, core::Error("out of memory")));
  if (PQstatus(db.conn_.get()) != CONNECTION_OK) return core::Fail(db.error("cannot reach the record database"));
  db.target_ = targetOf(db.conn_.get());
  if (auto ready = db.setUp(); !ready) return core::Fail(ready.error());
  return db;
}

// The statement timeout (ours unless the string gives one) and the limit on waiting for a reply.
core::Status SharedDb::setUp() {
  PQsetnonblocking(conn_.get(), 1);
  replyLimit_ = std::chrono::seconds(StatementTimeoutSeconds + ReplyMarginSeconds);  // for the set-up itself
  const std::string sql =
      std::string(ownStatementTimeout(conninfo_)
                      ? ""
                      : "SET statement_timeout = '" + std::to_string(StatementTimeoutSeconds) + "s'; ") +
      "SELECT extract(epoch FROM current_setting('statement_timeout')::interval) * 1000";
  PgResult r(run(sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    return core::Fail(resultError("cannot read the record database", r.get()));
  const auto ms = static_cast<long long>(std::atof(PQgetvalue(r.get(), 0, 0)));
  replyLimit_ =
      ms > 0 ? std::chrono::milliseconds(ms) + std::chrono::seconds(ReplyMarginSeconds) : std::chrono::milliseconds(0);
  return {};
}

PGresult* SharedDb::run(const char* sql, int nParams, const char* const* params) {
  PGconn* c = conn_.get();
  if (timedOut_) return nullptr;
  const int sent = nParams > 0 || params ? PQsendQueryParams(c, sql, nParams, nullptr, params, nullptr, nullptr, 0)
                                         : PQsendQuery(c, sql);
  if (!sent) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + replyLimit_;
  // Waits for the socket (to write the rest of the request, or to read) until the deadline.
  const auto await = [&](short events) {
    for (;;) {
      int ms = -1;
      if (replyLimit_.count() > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        ms = static_cast<int>(left.count());
      }
      pollfd p{PQsocket(c), events, 0};
      const int n = ::poll(&p, 1, ms);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // libpq reports the socket's fault itself
    }
  };
  for (int f; (f = PQflush(c)) != 0;) {
    if (f < 0) return nullptr;
    if (!await(POLLOUT | POLLIN)) {
      timedOut_ = true;
      return nullptr;
    }
    if (!PQconsumeInput(c)) return nullptr;
  }
  PGresult* last = nullptr;
  for (;;) {
    while (PQisBusy(c)) {
      if (!await(POLLIN)) {
        timedOut_ = true;
        PQclear(last);
        return nullptr;
      }
      if (!PQconsumeInput(c)) {
        PQclear(last);
        return nullptr;
      }
    }
    PGresult* r = PQgetResult(c);
    if (!r) break;
    // The first error stands (a later result would only say the transaction is aborted).
    if (last && PQresultStatus(last) == PGRES_FATAL_ERROR) {
      PQclear(r);
      continue;
    }
    PQclear(last);
    last = r;
  }
  return last;
}

// The table's columns; when it is missing and `make`, the table made from the DDL first (two stations
// making it at once may collide in the catalogue: the second then finds it made).
core::Status SharedDb::knowTable(bool make) {
  if (!columns_.empty()) return {};
  for (int tries = 0;; ++tries) {
    PgResult cols(
        run("SELECT attname FROM pg_attribute WHERE attrelid = to_regclass('quennick_flash_records')"
            " AND attnum > 0 AND NOT attisdropped"));
    if (PQresultStatus(cols.get()) != PGRES_TUPLES_OK)
      return core::Fail(resultError("cannot read the record database", cols.get()));
    for (int i = 0; i < PQntuples(cols.get()); ++i) columns_.emplace_back(PQgetvalue(cols.get(), i, 0));
    if (!columns_.empty() || !make) break;
    PgResult made(run(SharedTableDdl));
    if (PQresultStatus(made.get()) == PGRES_COMMAND_OK) continue;
    const char* state = made ? PQresultErrorField(made.get(), PG_DIAG_SQLSTATE) : nullptr;
    const bool raced = state && (std::string(state) == "23505" || std::string(state) == "42P07");
    if (!raced || tries > 0) {
      core::Error e = resultError("cannot make the table quennick_flash_records in", made.get());
      return core::Fail(
          core::Wrap(e.Text(), core::Error("an administrator can make it with quennick-flash-records.sql")));
    }
  }
  for (const auto& c : Columns())
    if (!columns_.empty() && !c.nullable && std::ranges::find(columns_, c.name) == columns_.end()) {
      const std::string lacks = std::string("the table quennick_flash_records lacks the column ") + c.name;
      columns_.clear();
      return core::Fail(core::Wrap("cannot send records to " + MaskConnection(conninfo_), core::Error(lacks)));
    }
  return {};
}

SharedDb::Sent SharedDb::Send(const std::vector<Record>& rows) {
  Sent out;
  if (auto known = knowTable(true); !known) {
    out.error = known.error();
    return out;
  }
  // The INSERT over the columns the table has.
  std::vector<const Column*> cols;
  for (const auto& c : Columns())
    if (std::ranges::find(columns_, c.name) != columns_.end()) cols.push_back(&c);
  std::string names, placeholders;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    names += (i ? ", " : "") + std::string(cols[i]->name);
    placeholders += (i ? ", $" : "$") + std::to_string(i + 1) + "::" + cols[i]->pgType;
  }
  const std::string insert =
      "INSERT INTO quennick_flash_records (" + names + ") VALUES (" + placeholders + ") ON CONFLICT (id) DO NOTHING";
  // One row: taken (1), already there (0), refused (-1 with the reason), or the connection's fault (-2).
  std::string reason;
  const auto one = [&](const Record& row) {
    std::vector<std::optional<std::string>> values;
    std::vector<const char*> params;
    for (const auto* c : cols) values.push_back(sentText(c->get(row)));
    for (const auto& v : values) params.push_back(v ? v->c_str() : nullptr);
    PgResult r(run(insert.c_str(), static_cast<int>(params.size()), params.data()));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? 1 : 0;
    if (r && refusesTheRow(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE))) {
      reason = message(PQresultErrorMessage(r.get()));
      return -1;
    }
    out.error = resultError("cannot send records to", r.get());
    return -2;
  };
  const auto command = [&](const char* sql) {
    PgResult r(run(sql));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
    out.error = resultError("cannot send records to", r.get());
    return false;
  };

  // All in one transaction, the common case.
  if (!command("BEGIN")) return out;
  std::vector<int> outcome;
  bool refused = false;
  for (const auto& row : rows) {
    const int o = one(row);
    if (o == -2) {
      (void)command("ROLLBACK");
      return out;
    }
    if (o == -1) {
      refused = true;
      break;
    }
    outcome.push_back(o);
  }
  if (!refused) {
    if (!command("COMMIT")) return out;
    for (std::size_t i = 0; i < rows.size(); ++i) (outcome[i] ? out.taken : out.already).push_back(rows[i].id);
    return out;
  }
  // A row refused: the batch again, each row on its own, so that only the refused ones stay behind.
  out.error.reset();
  if (!command("ROLLBACK")) return out;
  for (const auto& row : rows) {
    const int o = one(row);
    if (o == -2) return out;
    if (o == -1)
      out.refused.emplace_back(row.id, reason);
    else
      (o ? out.taken : out.already).push_back(row.id);
  }
  return out;
}

core::Result<std::vector<Record>> SharedDb::History(const Query& q) {
  if (auto known = knowTable(false); !known) return core::Fail(known.error());
  if (columns_.empty()) return std::vector<Record>{};
  std::vector<const Column*> cols;
  std::string select;
  // A column the table lacks (made by an older program) reads as NULL.
  for (const auto& c : Columns()) {
    cols.push_back(&c);
    const bool has = std::ranges::find(columns_, c.name) != columns_.end();
    select += (select.empty() ? "" : ", ") + (has ? selected(c) : std::string("NULL"));
  }
  const std::string sql = "SELECT " + select + " FROM quennick_flash_records" + (q.mac ? " WHERE mac = $2" : "") +
                          " ORDER BY recorded_at DESC, id LIMIT $1::bigint";
  const std::string limit = std::to_string(q.limit);
  const char* params[] = {limit.c_str(), q.mac ? q.mac->c_str() : nullptr};
  PgResult r(run(sql.c_str(), q.mac ? 2 : 1, params));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    return core::Fail(resultError("cannot read the record database", r.get()));
  std::vector<Record> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(readRow(r.get(), i, cols));
  return out;
}
}  // namespace quennick::records
