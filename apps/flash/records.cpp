/*
 * Keeps rows about flashing attempts in a local journal, sends waiting rows to a shared database,
 * and prints them. A run opens RunRecords before flashing, calls Keep when a port ends and Send
 * after the summary. A row goes into the journal first and is sent from there, so a server that is
 * away leaves it waiting for a later run. ShowHistory and PushRecords are commands of their own
 * that open the journal themselves and return the exit status.
 */
#include "records.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/version.h"
#include "records/columns.h"
#include "records/shared_db.h"

namespace quennick::flash {
namespace {

std::string journalPath(const Args& args) {
  return args.recordsDb.empty() ? records::DefaultJournalPath() : args.recordsDb;
}

// The journal, or exit 2 with the reason and the ways out.
records::Journal openJournal(const Args& args) {
  auto journal = records::Journal::Open(journalPath(args));
  if (journal) return std::move(*journal);
  const bool full = journal.error().Kind() == core::ErrorKind::DiskFull;
  std::fprintf(stderr,
               "quennick-flash: %s\n"
               "%s another file with --records-db PATH, or flash without a record with --no-records.\n",
               journal.error().Text().c_str(), full ? "Make room on its disk, name" : "Name");
  std::exit(2);
}

using Json = nlohmann::ordered_json;

// A row as --history shows it: `sent` whether a database took it (the shared database's own rows
// always), `setAside` the server's reason when one refused it.
struct Shown {
  records::Record row;
  bool sent = false;
  std::string setAside;
};

// The record's columns under their names, in the table's order, then what the row's delivery is.
Json rowJson(const records::Record& r, bool sent, const std::string& setAside) {
  // The ordered kind of JSON object keeps its keys in the order they are inserted, which here is
  // the order of Columns().
  Json j;
  for (const auto& c : records::Columns())
    j[c.name] = std::visit(
        [](const auto& v) {
          // An empty column arrives as std::monostate and becomes null, so the key is present even
          // when the row has no value for it.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
            return Json(nullptr);
          else
            return Json(v);
        },
        c.get(r));
  j["sent"] = sent;
  j["set_aside"] = setAside.empty() ? Json(nullptr) : Json(setAside);
  return j;
}

// "2026-12-15T23:10:21.123Z  station  /dev/ttyUSB0  24:0a:c4:5e:71:9b  quennick-receiver 2.4.1  flashed
// 12.3 s", the start heard, what the receiver ran before ("before: quennick-receiver 2.3.0"), a failure's error, a
// plain rewrite after a failed compressed write, and the server's reason for a row it refused. (Whether a row was sent
// is in --json's "sent".)
std::string rowLine(const records::Record& r, const std::string& setAside) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
  std::string firmware =
      r.project ? firmware::ApplicationName(*r.project, r.firmwareVersion.value_or("")) : "(no description)";
  std::string line = r.recordedAt + "  " + Escaped(r.station) + "  " + Escaped(r.port) + "  " +
                     Escaped(r.mac.value_or("-")) + "  " + Escaped(firmware) + "  " + r.result + "  " + seconds;
  if (r.startVerdict) line += "  start: " + OneLine(*r.startVerdict);
  if (r.beforeProject || r.beforeVersion)
    line +=
        "  before: " + Escaped(firmware::ApplicationName(r.beforeProject.value_or(""), r.beforeVersion.value_or("")));
  if (r.error && r.result != records::ResultFlashed) line += "  " + OneLine(*r.error);
  if (r.plainAfter) line += "  plain write after a compressed one failed: " + OneLine(*r.plainAfter);
  if (!setAside.empty()) line += "  set aside: " + OneLine(setAside);
  return line;
}

void printRows(const std::vector<Shown>& rows, bool json) {
  for (const auto& s : rows) {
    // Indent -1 keeps each object on one line. The replace handler puts a substitute character for
    // bytes that are not UTF-8, where dump would otherwise throw; a file name, for one, can hold
    // such bytes.
    const std::string text =
        json ? rowJson(s.row, s.sent, s.setAside).dump(-1, ' ', false, Json::error_handler_t::replace)
             : rowLine(s.row, s.setAside);
    std::printf("%s\n", text.c_str());
  }
  if (rows.empty() && !json) std::printf("no records\n");
  std::fflush(stdout);
}

}  // namespace

// Fills in once what is the same for each port of the run; Keep hands it to RowOf together with
// the port's own job and end.
RunRecords::RunRecords(const Args& args, const firmware::Firmware& fw, records::Journal journal)
    : args_(args), journal_(std::move(journal)), base_() {
  base_.station = records::StationName();
  base_.program = "quennick-flash";
  base_.programVersion = core::ProgramVersion;
  base_.fileName = args.file;
  // The bytes every port of the run is flashed with, as they were read once.
  base_.bytes = fw.Size();
  base_.fileSha256 = fw.sha256;
  base_.fileMd5 = fw.md5;
  base_.project = fw.Project();
  base_.firmwareVersion = fw.Version();
}

// A connection string libpq refuses is a bad argument, said before anything is flashed.
static void checkConnection(const Args& args) {
  if (!args.recordsUrl) return;
  if (auto ok = records::CheckConnection(*args.recordsUrl); !ok) {
    std::fprintf(stderr, "quennick-flash: %s\n", ok.error().Text().c_str());
    std::exit(2);
  }
}

std::unique_ptr<RunRecords> RunRecords::Open(const Args& args, const firmware::Firmware& fw) {
  if (!args.records) return nullptr;
  // Checked before the journal is opened, so a bad connection string ends the program with no
  // journal touched.
  checkConnection(args);
  return std::unique_ptr<RunRecords>(new RunRecords(args, fw, openJournal(args)));
}

// A row that cannot be built or stored is reported on standard error and dropped. The attempt is
// already over by then, and a record's failure does not change the port's result.
void RunRecords::Keep(const flashing::Job& job, const flashing::JobEnd& end,
                      const std::function<void(records::Record&)>& amend) {
  auto row = flashing::RowOf(base_, job, end);
  if (!row) {
    std::fprintf(stderr, "quennick-flash: the record of %s was not kept: %s\n", Escaped(job.port).c_str(),
                 row.error().Text().c_str());
    return;
  }
  if (amend) amend(*row);
  if (auto kept = journal_.Add(*row); !kept)
    std::fprintf(stderr, "quennick-flash: the record of %s was not kept: %s\n", Escaped(job.port).c_str(),
                 kept.error().Text().c_str());
}

void RunRecords::Send(bool stopped) {
  if (!args_.recordsUrl) return;
  // With --json standard output carries only the summary's objects, so this line goes to standard
  // error.
  std::FILE* out = args_.json ? stderr : stdout;
  const std::string& conninfo = *args_.recordsUrl;
  const std::string where = records::MaskConnection(conninfo);
  records::PushOutcome pushed;
  // After an interruption nothing is sent; the waiting rows are only counted, to name them in the
  // message.
  if (stopped) {
    pushed.target = records::TargetOf(conninfo);
    pushed.waiting = journal_.CountWaiting(pushed.target).value_or(0);
  } else {
    pushed = records::Push(journal_, conninfo);
  }
  if (pushed.waiting == 0 && !pushed.error) {
    std::string line = "Records: " + std::to_string(pushed.taken) + " taken by " + where;
    if (pushed.already) line += ", " + std::to_string(pushed.already) + " already there";
    if (pushed.refused)
      line += ", " + std::to_string(pushed.refused) +
              " set aside (refused by the server: quennick-flash --history says why)";
    std::fprintf(out, "%s\n", line.c_str());
  } else {
    const std::string why = pushed.error ? OneLine(pushed.error->Text()) : "interrupted before sending";
    std::fprintf(out, "Records: %lld %s waiting in %s (%s); they go at the next run, or with --push-records\n",
                 static_cast<long long>(pushed.waiting), pushed.waiting == 1 ? "row" : "rows",
                 Escaped(journal_.Path()).c_str(), why.c_str());
  }
  std::fflush(out);
}

int ShowHistory(const Args& args) {
  records::Query q;
  q.mac = args.mac;
  q.limit = args.limit.value_or(20);
  checkConnection(args);
  // Read alone: an auditor may read a journal they may not write. One not there holds no rows.
  auto journal = records::Journal::OpenForReading(journalPath(args));
  // A missing journal passes this check and stays an error in `journal`; the code below tests for
  // that and treats it as holding no rows.
  if (!journal && journal.error().Kind() != core::ErrorKind::NoDevice) {
    std::fprintf(stderr, "quennick-flash: %s\n", journal.error().Text().c_str());
    return 1;
  }
  std::vector<Shown> shown;
  const auto fromJournal = [&] {
    if (!journal) return core::Status{};
    std::vector<bool> sent;
    std::vector<std::string> setAside;
    // The three lists run in parallel: sent[i] and setAside[i] belong to row i.
    auto rows = journal->History(q, &sent, &setAside);
    if (!rows) return core::Status(std::unexpected(rows.error()));
    for (std::size_t i = 0; i < rows->size(); ++i) shown.push_back({(*rows)[i], sent[i], setAside[i]});
    return core::Status{};
  };
  if (!args.recordsUrl) {
    if (auto read = fromJournal(); !read) {
      std::fprintf(stderr, "quennick-flash: %s\n", read.error().Text().c_str());
      return 1;
    }
    printRows(shown, args.json);
    return 0;
  }
  // The server's rows, and the station's still waiting for it (or set aside), newest first.
  auto db = records::SharedDb::Connect(*args.recordsUrl);
  // A failed connection is carried over as the error of the rows, so one check below handles both
  // a server that cannot be reached and a query that fails.
  auto rows = db ? db->History(q) : std::unexpected(db.error());
  if (!rows) {
    // The server away: the station's journal is what there is.
    std::fprintf(stderr, "quennick-flash: %s; the station's journal %s follows\n", rows.error().Text().c_str(),
                 Escaped(journalPath(args)).c_str());
    if (auto read = fromJournal(); !read) {
      std::fprintf(stderr, "quennick-flash: %s\n", read.error().Text().c_str());
      return 1;
    }
    printRows(shown, args.json);
    return 0;
  }
  std::vector<std::string> reasons;
  // Without a journal an empty list takes its place, so the merge below needs no special case.
  auto waiting = journal ? journal->HistoryWaiting(q, db->Target(), &reasons)
                         : core::Result<std::vector<records::Record>>(std::vector<records::Record>{});
  if (!waiting) {
    std::fprintf(stderr, "quennick-flash: %s\n", waiting.error().Text().c_str());
    return 1;
  }
  // The ids on the server, to drop journal rows that are there as well. A row can be in both when
  // the server has it but the journal still counts it as waiting; it is then shown once, as sent.
  std::set<std::string> onServer;
  for (const auto& r : *rows) {
    onServer.insert(r.id);
    shown.push_back({r, true, ""});
  }
  for (std::size_t i = 0; i < waiting->size(); ++i)
    if (!onServer.contains((*waiting)[i].id)) shown.push_back({(*waiting)[i], false, reasons[i]});
  // Times are compared as text, which orders them correctly as long as they share one fixed form,
  // year first and in UTC, like 2026-12-15T23:10:21.123Z. The sort is stable, so at equal times
  // the server's rows stay before the station's.
  std::ranges::stable_sort(shown, [](const Shown& a, const Shown& b) { return a.row.recordedAt > b.row.recordedAt; });
  // Both sources were asked with the same limit, so the merged list can be up to twice as long: 20
  // rows from the server and 5 waiting make 25 and are cut to the newest 20. Cutting before the
  // sort could drop newer rows and keep older ones.
  if (shown.size() > q.limit) shown.resize(q.limit);
  printRows(shown, args.json);
  return 0;
}

int PushRecords(const Args& args) {
  checkConnection(args);
  auto journal = openJournal(args);
  // The URL can be dereferenced because checkRecords refuses --push-records without one.
  const auto pushed = records::Push(journal, *args.recordsUrl, true);
  std::printf("Records: %lld taken by %s, %lld already there, %lld set aside, %lld waiting\n",
              static_cast<long long>(pushed.taken), records::MaskConnection(*args.recordsUrl).c_str(),
              static_cast<long long>(pushed.already), static_cast<long long>(pushed.setAside),
              static_cast<long long>(pushed.waiting));
  if (pushed.error) std::fprintf(stderr, "quennick-flash: %s\n", pushed.error->Text().c_str());
  if (pushed.setAside)
    std::fprintf(stderr, "quennick-flash: %lld %s refused by the server; quennick-flash --history says why\n",
                 static_cast<long long>(pushed.setAside),
                 pushed.setAside == 1 ? "row is set aside," : "rows are set aside,");
  // Success means nothing is left over: rows still waiting or set aside give 1 even when no error
  // was reported, so a script can tell that the database lacks some.
  return pushed.waiting == 0 && pushed.setAside == 0 && !pushed.error ? 0 : 1;
}

}  // namespace quennick::flash
