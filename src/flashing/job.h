#pragma once
// One job: one port's upload and the row it leaves in the record, as every surface runs it (the
// wizard's worker, the command line's ports, the station's units, the soak, the end-to-end tests).
// The job's end is data; each surface shows it in its own way and keeps its row.
#include <string>

#include "core/error.h"
#include "core/redraw.h"
#include "core/upload_message.h"
#include "esp32/cancel.h"
#include "esp32/uploader.h"
#include "records/record.h"

namespace quennick::flashing {

struct Job {
  std::string port;
  esp32::FirmwareSource firmware;
  int attempt = 1;
  // The port opener and the clock given here are wrapped in the job's cancel.
  esp32::UploadOptions options;
};

struct JobEnd {
  esp32::UploadOutcome outcome;
  double seconds = 0;
  // Cancelled before it ended: a failure is then the user's stop, not the receiver's fault.
  bool cancelled = false;

  bool Ok() const { return outcome.result.has_value(); }
  // The record's word for it: "flashed", "unchanged", "failed" or "interrupted".
  std::string Result() const;
};

// Runs the job on the caller's thread, every step reported on `chan`; `cancel` stops it from any
// thread (its port and clock give up at once).
JobEnd Run(const Job& job, core::UploadChannel chan, const core::Window* window, esp32::Cancel& cancel);

// A job that was given up while it still wound down (a second Ctrl-C): interrupted, with the MAC
// known so far.
JobEnd Abandoned(std::string mac, double seconds);

// The row a job's end leaves: `base` holds what the surface's rows share (program, station, the
// file's name); the row adds its own id and time, the port, the receiver, the firmware the job took
// (or `planned` when it ended before taking one), the result and the figures, and what the receiver
// was heard running before the upload. Wire bytes are kept for a compressed write alone. Fails as records::NewUuid
// does.
core::Result<records::Record> RowOf(const records::Record& base, const Job& job, const JobEnd& end,
                                    const firmware::Firmware* planned = nullptr);

}  // namespace quennick::flashing
