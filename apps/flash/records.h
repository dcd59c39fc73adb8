#pragma once
// The production record of quennick-flash: the journal opened before any port, one row as each port
// ends, the rows sent to the shared database once the flashing is over (so the server never holds
// it up); and --history and --push-records, which flash nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "firmware/firmware.h"
#include "flashing/job.h"
#include "records/journal.h"
#include "report.h"

namespace quennick::flash {

class RunRecords {
 public:
  // The journal args name (or its default place), or the program's end before any port is opened
  // (exit 2) with the path, the reason and the way out. Nothing when --no-records.
  static std::unique_ptr<RunRecords> Open(const Args& args, const firmware::Firmware& fw);

  // One row for a port's job that has ended, amended by `amend` when given (a unit unplugged). A row
  // that cannot be written is said on standard error; the flash's outcome stands.
  void Keep(const flashing::Job& job, const flashing::JobEnd& end,
            const std::function<void(records::Record&)>& amend = nullptr);
  // After the run: every waiting row to the shared database when one is named, unless `stopped`
  // (Ctrl-C: they wait for the next run). Then the summary's line about them, on standard output or,
  // with --json, standard error; none when no database is named and nothing failed.
  void Send(bool stopped);
  // Where the journal is, for another connection to it (the station's sender).
  const std::string& JournalPath() const { return journal_.Path(); }

 private:
  RunRecords(const Args& args, const firmware::Firmware& fw, records::Journal journal);

  const Args& args_;
  records::Journal journal_;
  records::Record base_;  // what every row of the run shares
};

// --history: the newest rows, from the shared database when one is named, else the journal.
int ShowHistory(const Args& args);
// --push-records: every waiting row to the shared database. 0 when none is left waiting, 1 otherwise.
int PushRecords(const Args& args);

}  // namespace quennick::flash
