#include "records/shared_db.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/ddl.h"

namespace quennick::records {
namespace {

// Rows go out in batches of this many, each batch one transaction.
constexpr std::size_t Batch = 500;

// ---- Secrets -----------------------------------------------------------------------------------------

// A URL for libpq is postgresql:// or postgres://; any other scheme:// (a mistaken mysql://...) is
// masked as a URL too, though libpq refuses it.
bool isUrl(const std::string& s) {
  const std::size_t scheme = s.find("://");
  return scheme != std::string::npos && s.find_first_of("= \t") > scheme;
}

bool isSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Span = std::pair<std::size_t, std::size_t>;  // [start, end) in the string

// Where the secrets sit in a connection string, as written.
std::vector<Span> secretSpans(const std::string& s) {
  std::vector<Span> out;
  if (isUrl(s)) {
    const std::size_t from = s.find("://") + 3;
    // libpq takes the user information up to the first '@' before any '/'; a password holding a '/'
    // unencoded still reads to a person as one, so the last '@' counts too when there is none before.
    std::size_t at = s.find_first_of("@/", from);
    if (at == std::string::npos || s[at] != '@') at = s.rfind('@');
    if (at != std::string::npos && at > from) {
      const std::size_t colon = s.find(':', from);
      if (colon != std::string::npos && colon < at) out.emplace_back(colon + 1, at);
    }
    // The query's password=... (its key may be percent-encoded too).
    const std::size_t query = s.find('?', at == std::string::npos ? from : at);
    for (std::size_t p = query; p != std::string::npos && p < s.size();) {
      const std::size_t start = p + 1;
      const std::size_t end = std::min(s.find('&', start), s.size());
      const std::size_t eq = s.find('=', start);
      if (eq != std::string::npos && eq < end && isSecretKey(percentDecoded(std::string_view(s).substr(start, eq - start))))
        out.emplace_back(eq + 1, end);
      p = end < s.size() ? end : std::string::npos;
    }
    return out;
  }
  // key = value words; a value is quoted ('...', with \ escapes) or runs to the next blank.
  std::size_t i = 0;
  const auto blank = [&](std::size_t k) { return k < s.size() && std::isspace(static_cast<unsigned char>(s[k])); };
  while (i < s.size()) {
    while (blank(i)) ++i;
    const std::size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !blank(i)) ++i;
    const std::string key = s.substr(keyStart, i - keyStart);
    while (blank(i)) ++i;
    if (i >= s.size() || s[i] != '=') {
      if (i < s.size()) ++i;  // not a word libpq takes: go on past it
      continue;
    }
    ++i;
    while (blank(i)) ++i;
    const std::size_t valueStart = i;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i)
        if (s[i] == '\\') ++i;
      if (i < s.size()) ++i;
    } else {
      for (; i < s.size() && !blank(i); ++i)
        if (s[i] == '\\') ++i;
    }
    if (isSecretKey(key)) out.emplace_back(valueStart, std::min(i, s.size()));
  }
  return out;
}

// Every form a secret of the string may take in a message: as written, percent-decoded, unquoted,
// as libpq parsed it, and PGPASSWORD's.
std::vector<std::string> secretsOf(const std::string& conninfo) {
  std::vector<std::string> out;
  const auto add = [&](std::string v) {
    if (!v.empty()) out.push_back(std::move(v));
  };
  for (const auto& [b, e] : secretSpans(conninfo)) {
    std::string raw = conninfo.substr(b, e - b);
    add(percentDecoded(raw));
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
        unquoted += raw[i];
      }
      add(unquoted);
    }
    // A piece libpq may show on its own (a "port" of a password with an unencoded '/').
    add(raw.substr(0, raw.find('/')));
    add(std::move(raw));
  }
  char* err = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err)) {
    for (auto* o = parsed; o->keyword; ++o)
      if (o->val && isSecretKey(o->keyword)) add(o->val);
    PQconninfoFree(parsed);
  }
  PQfreemem(err);
  if (const char* env = std::getenv("PGPASSWORD")) add(env);
  // Longest first, so a secret within another is not left half shown.
  std::ranges::sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Replaces each secret in a text (a server's or libpq's message) with "***".
std::string scrub(std::string text, const std::string& conninfo) {
  for (const auto& secret : secretsOf(conninfo))
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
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

// The table's columns as this program writes and reads them: the name, the cast of the parameter
// (the text form of the value is sent), whether the table cannot be without it, the value of a row
// (nullopt: NULL) and where a read value goes. A table made by an older program may lack the later
// ones: its rows go without them.
struct Column {
  const char* name;
  const char* cast;
  bool required;
  std::optional<std::string> (*value)(const Record&);
  void (*read)(Record&, std::optional<std::string>);
};

std::optional<std::string> text(const std::optional<std::string>& v) { return v ? std::optional(utf8(*v)) : std::nullopt; }
std::optional<std::string> number(std::optional<std::int64_t> v) { return v ? std::optional(std::to_string(*v)) : std::nullopt; }

const Column Columns[] = {
    {"id", "uuid", true, [](const Record& r) { return std::optional(r.id); },
     [](Record& r, std::optional<std::string> v) { r.id = v.value_or(""); }},
    {"recorded_at", "timestamptz", true, [](const Record& r) { return std::optional(r.recordedAt); },
     [](Record& r, std::optional<std::string> v) { r.recordedAt = v.value_or(""); }},
    {"station", "text", true, [](const Record& r) { return text(r.station); },
     [](Record& r, std::optional<std::string> v) { r.station = v.value_or(""); }},
    {"program", "text", true, [](const Record& r) { return text(r.program); },
     [](Record& r, std::optional<std::string> v) { r.program = v.value_or(""); }},
    {"program_version", "text", true, [](const Record& r) { return text(r.programVersion); },
     [](Record& r, std::optional<std::string> v) { r.programVersion = v.value_or(""); }},
    {"port", "text", true, [](const Record& r) { return text(r.port); },
     [](Record& r, std::optional<std::string> v) { r.port = v.value_or(""); }},
    {"mac", "text", false, [](const Record& r) { return r.mac; }, [](Record& r, std::optional<std::string> v) { r.mac = v; }},
    {"chip", "text", false, [](const Record& r) { return r.chip; }, [](Record& r, std::optional<std::string> v) { r.chip = v; }},
    {"file_name", "text", true, [](const Record& r) { return text(r.fileName); },
     [](Record& r, std::optional<std::string> v) { r.fileName = v.value_or(""); }},
    {"file_sha256", "text", false, [](const Record& r) { return r.fileSha256; },
     [](Record& r, std::optional<std::string> v) { r.fileSha256 = v; }},
    {"file_md5", "text", false, [](const Record& r) { return r.fileMd5; },
     [](Record& r, std::optional<std::string> v) { r.fileMd5 = v; }},
    {"project", "text", false, [](const Record& r) { return text(r.project); },
     [](Record& r, std::optional<std::string> v) { r.project = v; }},
    {"firmware_version", "text", false, [](const Record& r) { return text(r.firmwareVersion); },
     [](Record& r, std::optional<std::string> v) { r.firmwareVersion = v; }},
    {"bytes", "bigint", true, [](const Record& r) { return number(r.bytes); },
     [](Record& r, std::optional<std::string> v) { r.bytes = v ? std::atoll(v->c_str()) : 0; }},
    {"wire_bytes", "bigint", false, [](const Record& r) { return number(r.wireBytes); },
     [](Record& r, std::optional<std::string> v) {
       if (v) r.wireBytes = std::atoll(v->c_str());
     }},
    {"result", "text", true, [](const Record& r) { return std::optional(r.result); },
     [](Record& r, std::optional<std::string> v) { r.result = v.value_or(""); }},
    {"error", "text", false, [](const Record& r) { return text(r.error); },
     [](Record& r, std::optional<std::string> v) { r.error = v; }},
    {"start_verdict", "text", false, [](const Record& r) { return text(r.startVerdict); },
     [](Record& r, std::optional<std::string> v) { r.startVerdict = v; }},
    {"seconds", "double precision", true,
     [](const Record& r) {
       char seconds[32];
       std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
       return std::optional<std::string>(seconds);
     },
     [](Record& r, std::optional<std::string> v) { r.seconds = v ? std::atof(v->c_str()) : 0; }},
    {"attempt", "integer", true, [](const Record& r) { return std::optional(std::to_string(r.attempt)); },
     [](Record& r, std::optional<std::string> v) { r.attempt = v ? std::atoi(v->c_str()) : 0; }},
    {"plain_after", "text", false, [](const Record& r) { return text(r.plainAfter); },
     [](Record& r, std::optional<std::string> v) { r.plainAfter = v; }},
};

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
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i]->read(rec, cell(r, row, static_cast<int>(i)));
  return rec;
}


// The connection's keywords: the string itself (expanded by libpq), then ours where neither it nor a
// service file nor the environment says otherwise. PGCONNECT_TIMEOUT is the way for the connect
// timeout (libpq takes the string's and the service file's before it); the application's name is
// libpq's fallback; keepalives are ours unless the string names them (they matter on TCP only).
struct Keywords {
  std::vector<std::string> keys, values;
  std::vector<const char*> k, v;
  Keywords(const std::string& conninfo) {
    ::setenv("PGCONNECT_TIMEOUT", std::to_string(ConnectTimeoutSeconds).c_str(), 0);
    std::vector<std::string> given;
    char* err = nullptr;
    if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err)) {
      for (auto* o = parsed; o->keyword; ++o)
        if (o->val) given.emplace_back(o->keyword);
      PQconninfoFree(parsed);
    }
    PQfreemem(err);
    const auto ours = [&](const char* key, const char* value) {
      if (std::ranges::find(given, key) != given.end()) return;
      keys.emplace_back(key);
      values.emplace_back(value);
    };
    ours("keepalives", "1");
    ours("keepalives_idle", "10");
    ours("keepalives_interval", "5");
    ours("keepalives_count", "3");
    keys.emplace_back("fallback_application_name");
    values.emplace_back("quennick-flash");
    // The rows' text is UTF-8 whatever the station's own settings: another client encoding would
    // garble it in the table or have it refused.
    keys.emplace_back("client_encoding");
    values.emplace_back("UTF8");
    // Last, so that what the string says of the keys above wins.
    keys.emplace_back("dbname");
    values.emplace_back(conninfo);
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
  return state && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0 ||
                   std::strncmp(state, "P0", 2) == 0);
}

}  // namespace

std::string MaskConnection(const std::string& conninfo) {
  std::string out = conninfo;
  auto spans = secretSpans(conninfo);
  std::ranges::sort(spans);
  // From the end, so the earlier offsets still hold.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    if (it->second > it->first) out.replace(it->first, it->second - it->first, "***");
  return out;
}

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
  return core::Wrap(what + " " + MaskConnection(conninfo_), core::Error(scrub(why, conninfo_)));
}

core::Error SharedDb::resultError(const std::string& what, PGresult* r) const {
  if (!r) return error(what);
  return core::Wrap(what + " " + MaskConnection(conninfo_), core::Error(scrub(message(PQresultErrorMessage(r)), conninfo_)));
}

core::Status CheckConnection(const std::string& conninfo) {
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError);
  if (parsed) {
    PQconninfoFree(parsed);
    return {};
  }
  const std::string why = parseError ? scrub(message(parseError), conninfo) : "out of memory";
  PQfreemem(parseError);
  return core::Fail(core::Wrap("cannot reach the record database " + MaskConnection(conninfo),
                               core::Error("not a connection string libpq takes: " + why)));
}

core::Result<SharedDb> SharedDb::Connect(const std::string& conninfo) {
  const std::string reach = "cannot reach the record database " + MaskConnection(conninfo);
  if (auto parsed = CheckConnection(conninfo); !parsed) return core::Fail(parsed.error());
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
  const std::string sql = std::string(ownStatementTimeout(conninfo_) ? "" :
                                      "SET statement_timeout = '" + std::to_string(StatementTimeoutSeconds) + "s'; ") +
                          "SELECT extract(epoch FROM current_setting('statement_timeout')::interval) * 1000";
  PgResult r(run(sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return core::Fail(resultError("cannot read the record database", r.get()));
  const auto ms = static_cast<long long>(std::atof(PQgetvalue(r.get(), 0, 0)));
  replyLimit_ = ms > 0 ? std::chrono::milliseconds(ms) + std::chrono::seconds(ReplyMarginSeconds) : std::chrono::milliseconds(0);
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
    PgResult cols(run("SELECT attname FROM pg_attribute WHERE attrelid = to_regclass('quennick_flash_records')"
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
      return core::Fail(core::Wrap(e.Text(), core::Error("an administrator can make it with quennick-flash-records.sql")));
    }
  }
  for (const auto& c : Columns)
    if (!columns_.empty() && c.required && std::ranges::find(columns_, c.name) == columns_.end()) {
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
  for (const auto& c : Columns)
    if (std::ranges::find(columns_, c.name) != columns_.end()) cols.push_back(&c);
  std::string names, placeholders;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    names += (i ? ", " : "") + std::string(cols[i]->name);
    placeholders += (i ? ", $" : "$") + std::to_string(i + 1) + "::" + cols[i]->cast;
  }
  const std::string insert = "INSERT INTO quennick_flash_records (" + names + ") VALUES (" + placeholders +
                             ") ON CONFLICT (id) DO NOTHING";
  // One row: taken (1), already there (0), refused (-1 with the reason), or the connection's fault (-2).
  std::string reason;
  const auto one = [&](const Record& row) {
    std::vector<std::optional<std::string>> values;
    std::vector<const char*> params;
    for (const auto* c : cols) values.push_back(c->value(row));
    for (const auto& v : values) params.push_back(v ? v->c_str() : nullptr);
    PgResult r(run(insert.c_str(), static_cast<int>(params.size()), params.data()));
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? 1 : 0;
    if (r && refusesTheRow(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE))) {
      reason = scrub(message(PQresultErrorMessage(r.get())), conninfo_);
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
    if (o == -1) out.refused.emplace_back(row.id, reason);
    else (o ? out.taken : out.already).push_back(row.id);
  }
  return out;
}

core::Result<std::vector<Record>> SharedDb::History(const Query& q) {
  if (auto known = knowTable(false); !known) return core::Fail(known.error());
  if (columns_.empty()) return std::vector<Record>{};
  std::vector<const Column*> cols;
  std::string select;
  for (const auto& c : Columns) {
    cols.push_back(&c);
    std::string expr = c.name;
    if (std::ranges::find(columns_, c.name) == columns_.end()) expr = "NULL";
    else if (expr == "id") expr = "id::text";
    else if (expr == "recorded_at") expr = "to_char(recorded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    select += (select.empty() ? "" : ", ") + expr;
  }
  const std::string sql = "SELECT " + select + " FROM quennick_flash_records" + (q.mac ? " WHERE mac = $2" : "") +
                          " ORDER BY recorded_at DESC, id LIMIT $1::bigint";
  const std::string limit = std::to_string(q.limit);
  const char* params[] = {limit.c_str(), q.mac ? q.mac->c_str() : nullptr};
  PgResult r(run(sql.c_str(), q.mac ? 2 : 1, params));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return core::Fail(resultError("cannot read the record database", r.get()));
  std::vector<Record> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(readRow(r.get(), i, cols));
  return out;
}

PushOutcome Push(Journal& journal, const std::string& conninfo, bool retrySetAside) {
  PushOutcome out;
  std::optional<SharedDb> db;
  const auto connect = [&] {
    if (db) return true;
    auto connected = SharedDb::Connect(conninfo);
    if (!connected) {
      out.error = connected.error();
      return false;
    }
    db.emplace(std::move(*connected));
    out.target = db->Target();
    return true;
  };
  // One batch sent and its outcome kept; false when the push stops here.
  const auto deliver = [&](const std::vector<Journal::Waiting>& batch, std::int64_t through) {
    std::vector<Record> rows;
    for (const auto& w : batch) rows.push_back(w.record);
    SharedDb::Sent sent = db->Send(rows);
    out.taken += static_cast<std::int64_t>(sent.taken.size());
    out.already += static_cast<std::int64_t>(sent.already.size());
    out.refused += static_cast<std::int64_t>(sent.refused.size());
    // A batch cut short by a fault: only the rows before it are dealt with.
    if (sent.error) {
      std::size_t done = sent.taken.size() + sent.already.size() + sent.refused.size();
      through = done == 0 ? 0 : std::min(through, batch[done - 1].rowid);
      out.error = sent.error;
    }
    std::vector<std::string> taken = sent.taken;
    taken.insert(taken.end(), sent.already.begin(), sent.already.end());
    if (through > 0 || !taken.empty() || !sent.refused.empty())
      if (auto kept = journal.Delivered(db->Target(), through, taken, sent.refused); !kept) {
        out.error = kept.error();
        return false;
      }
    return !sent.error;
  };

  if (retrySetAside && connect()) {
    auto again = journal.SetAsideFor(db->Target(), nullptr);
    if (!again) {
      out.error = again.error();
      return out;
    }
    for (std::size_t i = 0; i < again->size(); i += Batch) {
      const std::vector<Journal::Waiting> batch(again->begin() + static_cast<long>(i),
                                                again->begin() + static_cast<long>(std::min(i + Batch, again->size())));
      if (!deliver(batch, 0)) break;
    }
  }
  while (!out.error && connect()) {
    auto batch = journal.WaitingFor(db->Target(), Batch);
    if (!batch) {
      out.error = batch.error();
      break;
    }
    if (batch->empty()) break;
    if (!deliver(*batch, batch->back().rowid)) break;
  }
  if (out.target.empty()) out.target = TargetOf(conninfo);
  if (auto waiting = journal.CountWaiting(out.target)) out.waiting = *waiting;
  if (auto aside = journal.CountSetAside(out.target)) out.setAside = *aside;
  return out;
}

}  // namespace quennick::records
