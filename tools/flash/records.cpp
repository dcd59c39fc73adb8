/*
 * Builds a record for each flashed port, stores it in a local journal, forwards journal rows to a
 * shared database when a URL is given, and prints stored rows. RunRecords::Open prepares a
 * template row once per run from the arguments, the firmware verdict and the file's digests. Keep
 * copies that template for a port and fills in its outcome; Send runs afterwards, so that rows
 * just kept can go out in the same run. ShowHistory and PushRecords need no RunRecords: they open
 * the journal themselves, though history with a URL reads the database instead.
 */
#include "records.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/version.h"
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
  std::fprintf(stderr,
               "quennick-flash: %s\n"
               "Name another file with --records-db PATH, or flash without a record with --no-records.\n",
               journal.error().Text().c_str());
  // Callers therefore get an open journal and have no error path of their own. std::exit skips the
  // destructors of the callers' local objects, so call this before anything that relies on them
  // for cleanup.
  std::exit(2);
}

using Json = nlohmann::ordered_json;

Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// `sent`: 1 or 0 for a journal's row, -1 for the database's (which holds only what was sent).
Json rowJson(const records::Record& r, int sent) {
  // An ordered_json prints keys in the order they were first assigned, so moving a line changes
  // the output. Absent optionals become null instead of vanishing, which keeps the key set the
  // same apart from "sent".
  Json j;
  j["id"] = r.id;
  j["recorded_at"] = r.recordedAt;
  j["station"] = r.station;
  j["program"] = r.program;
  j["program_version"] = r.programVersion;
  j["port"] = r.port;
  j["mac"] = orNull(r.mac);
  j["chip"] = orNull(r.chip);
  j["file_name"] = r.fileName;
  j["file_sha256"] = orNull(r.fileSha256);
  j["file_md5"] = orNull(r.fileMd5);
  j["project"] = orNull(r.project);
  j["firmware_version"] = orNull(r.firmwareVersion);
  j["bytes"] = r.bytes;
  j["wire_bytes"] = r.wireBytes ? Json(*r.wireBytes) : Json(nullptr);
  j["result"] = r.result;
  j["error"] = orNull(r.error);
  j["start_verdict"] = orNull(r.startVerdict);
  j["seconds"] = r.seconds;
  j["attempt"] = r.attempt;
  if (sent >= 0) j["sent"] = sent == 1;
  return j;
}

// "2026-12-15T23:10:21.123Z  station  /dev/ttyUSB0  24:0a:c4:5e:71:9b  quennick-receiver 2.4.1  flashed
// 12.3 s", and a failure's error. (Whether a journal row was sent is in --json's "sent".)
std::string rowLine(const records::Record& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
  // A project without a version shows as the name and "-"; without a project the version is not
  // shown even if there is one.
  std::string firmware = r.project ? *r.project + " " + r.firmwareVersion.value_or("-") : "(no description)";
  std::string line = r.recordedAt + "  " + r.station + "  " + r.port + "  " + r.mac.value_or("-") + "  " + firmware +
                     "  " + r.result + "  " + seconds;
  if (r.startVerdict) line += "  start: " + *r.startVerdict;
  if (r.error && r.result != records::ResultFlashed) line += "  " + *r.error;
  return line;
}

void printRows(const std::vector<records::Record>& rows, const std::vector<bool>& sent, bool json) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // `sent` runs parallel to `rows`. Database rows come with an empty vector, so each index is
    // past its end and yields -1, which drops the "sent" key.
    const int mark = i < sent.size() ? int(sent[i]) : -1;
    // Indent -1 keeps each object on one line. The replace handler swaps invalid UTF-8, say in a
    // file name, for U+FFFD, where the default handler would throw.
    const std::string text = json ? rowJson(rows[i], mark).dump(-1, ' ', false, Json::error_handler_t::replace)
                                  : rowLine(rows[i]);
    std::printf("%s\n", text.c_str());
  }
  // Only the text form says that nothing was found; with JSON an empty result is zero lines, so a
  // parser meets nothing but objects.
  if (rows.empty() && !json) std::printf("no records\n");
  std::fflush(stdout);
}

}  // namespace

RunRecords::RunRecords(const Args& args, const core::FirmwareVerdict& judged, records::Journal journal)
    : args_(args), journal_(std::move(journal)), base_(records::NewRecord("quennick-flash", core::ProgramVersion)) {
  base_.fileName = args.file;
  base_.bytes = judged.Size;
  // The file is hashed once here and the digests are shared by the rows of all ports. If hashing
  // fails both stay null and the run goes on.
  if (auto digests = records::DigestFile(args.file)) {
    base_.fileSha256 = digests->sha256;
    base_.fileMd5 = digests->md5;
  }
  if (judged.Image && judged.Image->hasDescription) {
    base_.project = judged.Image->project;
    base_.firmwareVersion = judged.Image->version;
  }
}

// Returns null when records are switched off, so the caller must test the pointer. A journal that
// cannot be opened ends the process here.
std::unique_ptr<RunRecords> RunRecords::Open(const Args& args, const core::FirmwareVerdict& judged) {
  if (!args.records) return nullptr;
  return std::unique_ptr<RunRecords>(new RunRecords(args, judged, openJournal(args)));
}

void RunRecords::Keep(const PortReport& r) {
  records::Record row = base_;
  // Identity and time are set per row because the template is shared by the ports; the time is
  // that of this call, not of the upload's start.
  row.id = records::NewUuid();
  row.recordedAt = records::NowUtc();
  row.port = r.port;
  if (!r.mac.empty()) {
    row.mac = r.mac;
    row.chip = "ESP32";  // a MAC is read only once the chip is known to be one
  }
  row.bytes = r.bytes;
  if (args_.compress && r.wireBytes > 0) row.wireBytes = r.wireBytes;  // none for a plain write
  row.result = Result(r);
  // A failed port without error text, such as one abandoned while winding down, is stored as
  // "interrupted"; an existing error text is kept even if the port was interrupted.
  if (!r.ok) row.error = r.error.empty() ? std::string("interrupted") : r.error;
  if (!r.startVerdict.empty()) row.startVerdict = r.startVerdict;
  row.seconds = r.seconds;
  // A row that cannot be stored only causes a warning, so the port's flash result stays as it was.
  if (auto kept = journal_.Add(row); !kept)
    std::fprintf(stderr, "quennick-flash: the record of %s was not kept: %s\n", r.port.c_str(),
                 kept.error().Text().c_str());
}

void RunRecords::Send(bool stopped) {
  if (!args_.recordsUrl) return;
  // With --json this notice goes to stderr, which keeps stdout free for the JSON lines.
  std::FILE* out = args_.json ? stderr : stdout;
  const std::string where = records::MaskUrl(*args_.recordsUrl);
  records::PushOutcome pushed;
  // A stopped run does not contact the database: it only counts the unsent rows. The outcome's
  // error stays empty, which selects the "interrupted before sending" text below.
  if (stopped) {
    pushed.waiting = journal_.CountUnsent().value_or(0);
  } else {
    pushed = records::Push(journal_, *args_.recordsUrl);
  }
  if (pushed.waiting == 0) {
    std::fprintf(out, "Records: sent to %s\n", where.c_str());
  } else {
    const std::string why = pushed.error ? pushed.error->Text() : "interrupted before sending";
    std::fprintf(out, "Records: %lld %s waiting in %s (%s); they go at the next run, or with --push-records\n",
                 static_cast<long long>(pushed.waiting), pushed.waiting == 1 ? "row" : "rows", journal_.Path().c_str(),
                 why.c_str());
  }
  std::fflush(out);
}

int ShowHistory(const Args& args) {
  records::Query q;
  q.mac = args.mac;
  q.limit = args.limit.value_or(20);
  if (args.recordsUrl) {
    auto db = records::SharedDb::Connect(*args.recordsUrl);
    // Wrapping the connection error gives both branches the same result type, so a failed
    // connection and a failed query share the check below.
    auto rows = db ? db->History(q) : std::unexpected(db.error());
    if (!rows) {
      std::fprintf(stderr, "quennick-flash: %s\n", rows.error().Text().c_str());
      return 1;
    }
    printRows(*rows, {}, args.json);
    return 0;
  }
  auto journal = openJournal(args);
  std::vector<bool> sent;
  auto rows = journal.History(q, &sent);
  if (!rows) {
    std::fprintf(stderr, "quennick-flash: %s\n", rows.error().Text().c_str());
    return 1;
  }
  printRows(*rows, sent, args.json);
  return 0;
}

// The URL is dereferenced unchecked, so the caller must have made sure that one was given.
int PushRecords(const Args& args) {
  auto journal = openJournal(args);
  const auto pushed = records::Push(journal, *args.recordsUrl);
  std::printf("Records: %lld sent to %s, %lld waiting\n", static_cast<long long>(pushed.sent),
              records::MaskUrl(*args.recordsUrl).c_str(), static_cast<long long>(pushed.waiting));
  if (pushed.error) std::fprintf(stderr, "quennick-flash: %s\n", pushed.error->Text().c_str());
  // Success needs an empty queue as well as no error: 5 rows sent with 2 still waiting returns 1.
  return pushed.waiting == 0 && !pushed.error ? 0 : 1;
}

}  // namespace quennick::flash
