/*
 * Carries one upload from its job to its record row. Run wraps the port opener and clock in the
 * cancel, calls the uploader and times it; Abandoned builds the end of a job that never returned
 * one. Either JobEnd then goes to RowOf, which fills a copy of the base row and takes the result
 * word from JobEnd::Result.
 */
#include "flashing/job.h"

#include <chrono>

namespace quennick::flashing {

std::string JobEnd::Result() const {
  // Success is tested before the cancel, so a cancel that comes after the upload succeeded still
  // leaves "flashed" or "unchanged".
  if (Ok()) return outcome.unchanged ? records::ResultUnchanged : records::ResultFlashed;
  return cancelled ? records::ResultInterrupted : records::ResultFailed;
}

JobEnd Run(const Job& job, core::UploadChannel chan, const core::Window* window, esp32::Cancel& cancel) {
  const auto start = std::chrono::steady_clock::now();
  esp32::UploadOptions options = job.options;
  // An opener set in the job is kept and wrapped; serial::Open stands in only when none was set.
  options.openPort = cancel.Opener(options.openPort ? options.openPort : serial::PortOpener(serial::Open));
  options.clock = &cancel;
  JobEnd end;
  end.outcome = esp32::Upload(job.port, job.firmware, std::move(chan), job.attempt, window, options);
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  end.cancelled = cancel.Triggered();
  return end;
}

JobEnd Abandoned(std::string mac, double seconds) {
  JobEnd end;
  // Result looks at the cancel only after a failure, so the outcome needs an error here to read as
  // interrupted.
  end.outcome.result = core::Fail(esp32::InterruptedError());
  end.outcome.mac = std::move(mac);
  end.seconds = seconds;
  end.cancelled = true;
  return end;
}

core::Result<records::Record> RowOf(const records::Record& base, const Job& job, const JobEnd& end,
                                    const firmware::Firmware* planned) {
  auto id = records::NewUuid();
  if (!id) return core::Fail(id.error());
  records::Record row = base;
  row.id = std::move(*id);
  row.recordedAt = records::NowUtc();
  row.port = job.port;
  row.attempt = job.attempt;
  const esp32::UploadOutcome& o = end.outcome;
  if (o.Identified()) {
    row.mac = o.mac;
    row.chip = "ESP32";  // a MAC is read only once the chip is known to be one
  }
  // The firmware the job took wins over the planned one; with neither, these fields stay as the
  // base row has them.
  if (const firmware::Firmware* fw = o.firmware ? o.firmware.get() : planned) {
    row.bytes = fw->Size();
    row.fileSha256 = fw->sha256;
    row.fileMd5 = fw->md5;
    row.project = fw->Project();
    row.firmwareVersion = fw->Version();
  }
  // What the data packets carried, whichever write it was (null when none was sent), as the JSON line
  // and the summary give it.
  if (o.wireBytes > 0) row.wireBytes = static_cast<std::int64_t>(o.wireBytes);
  if (o.plainAfter) row.plainAfter = o.plainAfter->Text();
  row.result = end.Result();
  if (!end.Ok()) row.error = o.result.error().Text();
  if (const auto verdict = esp32::startVerdictWord(o.start); !verdict.empty()) row.startVerdict = verdict;
  if (o.before.Started()) {
    row.beforeProject = o.before.project;
    row.beforeVersion = o.before.version;
    if (const auto build = o.before.Build(); !build.empty()) row.beforeBuild = build;
  }
  row.seconds = end.seconds;
  return row;
}

}  // namespace quennick::flashing
