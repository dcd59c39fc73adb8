#include "records/shared_db.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

namespace quennick::records {
namespace {

constexpr const char* CreateTable =
    "CREATE TABLE IF NOT EXISTS quennick_flash_records ("
    " id uuid PRIMARY KEY,"
    " recorded_at timestamptz NOT NULL,"
    " station text NOT NULL,"
    " program text NOT NULL,"
    " program_version text NOT NULL,"
    " port text NOT NULL,"
    " mac text,"
    " chip text,"
    " file_name text NOT NULL,"
    " file_sha256 text,"
    " file_md5 text,"
    " project text,"
    " firmware_version text,"
    " bytes bigint NOT NULL,"
    " wire_bytes bigint,"
    " result text NOT NULL,"
    " error text,"
    " start_verdict text,"
    " seconds double precision NOT NULL,"
    " attempt integer NOT NULL,"
    " received_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX IF NOT EXISTS quennick_flash_records_by_time ON quennick_flash_records (recorded_at);"
    "CREATE INDEX IF NOT EXISTS quennick_flash_records_by_mac ON quennick_flash_records (mac, recorded_at);";

constexpr const char* Insert =
    "INSERT INTO quennick_flash_records (id, recorded_at, station, program, program_version, port, mac, chip,"
    " file_name, file_sha256, file_md5, project, firmware_version, bytes, wire_bytes, result, error, start_verdict,"
    " seconds, attempt) VALUES ($1::uuid, $2::timestamptz, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13,"
    " $14::bigint, $15::bigint, $16, $17, $18, $19::double precision, $20::integer) ON CONFLICT (id) DO NOTHING";

constexpr const char* Select =
    "SELECT id::text, to_char(recorded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), station, program,"
    " program_version, port, mac, chip, file_name, file_sha256, file_md5, project, firmware_version, bytes, wire_bytes,"
    " result, error, start_verdict, seconds, attempt FROM quennick_flash_records";

// Rows go out in batches of this many, each batch one transaction.
constexpr std::size_t Batch = 500;

// Where the password sits in a URL's user information ("user:password@"), as [start, end) offsets;
// start == end when there is none.
std::pair<std::size_t, std::size_t> passwordSpan(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {0, 0};
  const std::size_t from = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < from) return {0, 0};
  const std::size_t colon = url.find(':', from);
  if (colon == std::string::npos || colon > at) return {0, 0};
  return {colon + 1, at};
}

// Every value of a "password=" in the URL's query (or a key=value string).
std::vector<std::pair<std::size_t, std::size_t>> passwordParams(const std::string& url) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = url.find("password"); at != std::string::npos; at = url.find("password", at + 1)) {
    std::size_t v = at + 8;
    while (v < url.size() && url[v] == ' ') ++v;
    if (v >= url.size() || url[v] != '=') continue;
    ++v;
    while (v < url.size() && url[v] == ' ') ++v;
    std::size_t e = v;
    while (e < url.size() && url[e] != '&' && url[e] != ' ' && url[e] != '#') ++e;
    out.emplace_back(v, e);
  }
  return out;
}

// The secrets a URL holds, as written in it: none of them may reach a message.
std::vector<std::string> secretsOf(const std::string& url) {
  std::vector<std::string> out;
  const auto [s, e] = passwordSpan(url);
  if (e > s) out.push_back(url.substr(s, e - s));
  for (const auto& [ps, pe] : passwordParams(url))
    if (pe > ps) out.push_back(url.substr(ps, pe - ps));
  return out;
}

// Replaces each secret in a text (a server's or libpq's message) with "***".
std::string scrub(std::string text, const std::string& url) {
  for (const auto& secret : secretsOf(url)) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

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

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

std::optional<std::string> cell(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

Record readRow(PGresult* r, int row) {
  Record rec;
  rec.id = cell(r, row, 0).value_or("");
  rec.recordedAt = cell(r, row, 1).value_or("");
  rec.station = cell(r, row, 2).value_or("");
  rec.program = cell(r, row, 3).value_or("");
  rec.programVersion = cell(r, row, 4).value_or("");
  rec.port = cell(r, row, 5).value_or("");
  rec.mac = cell(r, row, 6);
  rec.chip = cell(r, row, 7);
  rec.fileName = cell(r, row, 8).value_or("");
  rec.fileSha256 = cell(r, row, 9);
  rec.fileMd5 = cell(r, row, 10);
  rec.project = cell(r, row, 11);
  rec.firmwareVersion = cell(r, row, 12);
  rec.bytes = std::atoll(PQgetvalue(r, row, 13));
  if (auto w = cell(r, row, 14)) rec.wireBytes = std::atoll(w->c_str());
  rec.result = cell(r, row, 15).value_or("");
  rec.error = cell(r, row, 16);
  rec.startVerdict = cell(r, row, 17);
  rec.seconds = std::atof(PQgetvalue(r, row, 18));
  rec.attempt = std::atoi(PQgetvalue(r, row, 19));
  return rec;
}

}  // namespace

std::string MaskUrl(const std::string& url) {
  std::string out = url;
  // From the end, so the earlier offsets still hold.
  auto params = passwordParams(url);
  for (auto it = params.rbegin(); it != params.rend(); ++it)
    if (it->second > it->first) out.replace(it->first, it->second - it->first, "***");
  const auto [s, e] = passwordSpan(out);
  if (e > s) out.replace(s, e - s, "***");
  return out;
}

void SharedDb::Finish::operator()(pg_conn* c) const { PQfinish(c); }

core::Error SharedDb::error(const std::string& what) const {
  return core::Wrap(what + " " + MaskUrl(url_), core::Error(scrub(message(PQerrorMessage(conn_.get())), url_)));
}

core::Result<SharedDb> SharedDb::Connect(const std::string& url) {
  const std::string reach = "cannot reach the record database " + MaskUrl(url);
  if (!url.starts_with("postgresql://") && !url.starts_with("postgres://"))
    return core::Fail(core::Wrap(reach, core::Error("not a PostgreSQL URL (postgresql://user@host/database)")));
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &parseError);
  if (!parsed) {
    const std::string why = parseError ? scrub(message(parseError), url) : "out of memory";
    PQfreemem(parseError);
    return core::Fail(core::Wrap(reach, core::Error("a bad URL: " + why)));
  }
  PQconninfoFree(parsed);
  // Ours first: what the URL says of the same keys wins.
  const std::string timeout = std::to_string(ConnectTimeoutSeconds);
  const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "quennick-flash", "UTF8", url.c_str(), nullptr};
  SharedDb db(url, PQconnectdbParams(keys, values, 1));
  if (!db.conn_) return core::Fail(core::Wrap(reach, core::Error("out of memory")));
  if (PQstatus(db.conn_.get()) != CONNECTION_OK) return core::Fail(db.error("cannot reach the record database"));
  if (auto made = db.makeTable(); !made) return core::Fail(made.error());
  return db;
}

// The table when missing. Two stations making it at the same moment may collide in the catalogue: the
// second then finds it made.
core::Status SharedDb::makeTable() {
  for (int tries = 0;; ++tries) {
    PgResult exists(PQexec(conn_.get(), "SELECT to_regclass('quennick_flash_records') IS NOT NULL"));
    if (PQresultStatus(exists.get()) != PGRES_TUPLES_OK) return core::Fail(error("cannot read the record database"));
    if (std::string(PQgetvalue(exists.get(), 0, 0)) == "t") return {};
    PgResult made(PQexec(conn_.get(), CreateTable));
    if (PQresultStatus(made.get()) == PGRES_COMMAND_OK) return {};
    const char* state = PQresultErrorField(made.get(), PG_DIAG_SQLSTATE);
    const bool raced = state && (std::string(state) == "23505" || std::string(state) == "42P07");
    if (!raced || tries > 0) return core::Fail(error("cannot make the table quennick_flash_records in"));
  }
}

core::Status SharedDb::Send(const std::vector<Record>& rows) {
  PGconn* c = conn_.get();
  auto fail = [&] {
    core::Error e = error("cannot send records to");
    PgResult(PQexec(c, "ROLLBACK"));
    return core::Fail(std::move(e));
  };
  if (PgResult r(PQexec(c, "BEGIN")); PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail();
  for (const auto& row : rows) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", row.seconds);
    const std::optional<std::string> values[] = {
        row.id, row.recordedAt, utf8(row.station), utf8(row.program), utf8(row.programVersion), utf8(row.port),
        row.mac, row.chip, utf8(row.fileName), row.fileSha256, row.fileMd5,
        row.project ? std::optional(utf8(*row.project)) : std::nullopt,
        row.firmwareVersion ? std::optional(utf8(*row.firmwareVersion)) : std::nullopt,
        std::to_string(row.bytes), row.wireBytes ? std::optional(std::to_string(*row.wireBytes)) : std::nullopt,
        row.result, row.error ? std::optional(utf8(*row.error)) : std::nullopt,
        row.startVerdict ? std::optional(utf8(*row.startVerdict)) : std::nullopt, std::string(seconds),
        std::to_string(row.attempt)};
    const char* params[20];
    for (int i = 0; i < 20; ++i) params[i] = values[i] ? values[i]->c_str() : nullptr;
    PgResult r(PQexecParams(c, Insert, 20, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail();
  }
  if (PgResult r(PQexec(c, "COMMIT")); PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail();
  return {};
}

core::Result<std::vector<Record>> SharedDb::History(const Query& q) {
  const std::string sql = std::string(Select) + (q.mac ? " WHERE mac = $2" : "") + " ORDER BY recorded_at DESC, id LIMIT $1::bigint";
  const std::string limit = std::to_string(q.limit);
  const char* params[] = {limit.c_str(), q.mac ? q.mac->c_str() : nullptr};
  PgResult r(PQexecParams(conn_.get(), sql.c_str(), q.mac ? 2 : 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return core::Fail(error("cannot read the record database"));
  std::vector<Record> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(readRow(r.get(), i));
  return out;
}

PushOutcome Push(Journal& journal, const std::string& url) {
  PushOutcome out;
  std::optional<SharedDb> db;
  for (;;) {
    auto rows = journal.Unsent(Batch);
    if (!rows) {
      out.error = rows.error();
      break;
    }
    if (rows->empty()) break;
    if (!db) {
      auto connected = SharedDb::Connect(url);
      if (!connected) {
        out.error = connected.error();
        break;
      }
      db.emplace(std::move(*connected));
    }
    if (auto sent = db->Send(*rows); !sent) {
      out.error = sent.error();
      break;
    }
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    if (auto marked = journal.MarkSent(ids); !marked) {
      out.error = marked.error();
      break;
    }
    out.sent += static_cast<std::int64_t>(rows->size());
  }
  if (auto waiting = journal.CountUnsent()) out.waiting = *waiting;
  return out;
}

}  // namespace quennick::records
