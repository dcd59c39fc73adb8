// quennick-flash [options] PORT... FILE: the upload driver from the command line, for benches and
// factory scripts. The file is judged before any port is opened; every port is flashed on a thread of
// its own and one port's failure never stops the others. On a terminal each port has one live line;
// elsewhere the status lines are printed as they come, prefixed with the port when there are several.
// Each attempt leaves one row in the station's record journal, sent on to a shared database when one
// is named; --history shows them. A summary closes the run, as text or (--json) one JSON object per port, naming the
// image's project and version and each receiver by its factory MAC. --info describes a file as the receiver's
// bootloader would see it, and flashes nothing. With --skip-same a receiver that already holds the file is only
// restarted.
// Exit status: 0 every port flashed (or unchanged), 1 any failed, 2 bad arguments or a bad file,
// 130 interrupted.
//
// Where things are: args.cpp (every option, one function each), firmware_check.cpp (the file before
// any port), port_job.cpp (one port's job, for a run and a station alike), run.cpp (the ports'
// threads), signals.cpp (Ctrl-C, a hang-up, a kill, a closed pipe), view.cpp (the live lines;
// run_view.cpp a run's, station_view.cpp a station's), summary.cpp (the end and the exit status),
// report.cpp (the lines' formatting), records.cpp (the production record, --history and
// --push-records), station.cpp (--watch: the flashing station).
#include "args.h"
#include "firmware_check.h"
#include "records.h"
#include "run.h"
#include "run_view.h"
#include "signals.h"
#include "station.h"
#include "summary.h"

int main(int argc, char** argv) {
  using namespace quennick::flash;
  namespace firmware = quennick::firmware;
  namespace flashing = quennick::flashing;
  IgnoreBrokenPipes();
  Args args = ParseArgs(argc, argv);
  if (args.info) return DescribeFile(args.file);
  if (args.history) return ShowHistory(args);
  if (args.pushRecords) return PushRecords(args);
  const firmware::FirmwarePtr fw = LoadFile(args.file, args.force);
  if (args.watch) {
    const auto records = RunRecords::Open(args, *fw);
    return RunStation(args, fw, records.get());
  }
  ResolvePorts(args);
  const auto records = RunRecords::Open(args, *fw);

  RunView view(args.json, args.ports);
  PortRun run(args, fw, view);
  if (records) run.OnPortEnd([&](const flashing::Job& job, const flashing::JobEnd& end) { records->Keep(job, end); });
  const RunEnd end = run.Run();
  PrintSummary(end, args.file, args.json, *fw);
  if (records) records->Send(end.cancelled);
  return Conclude(end);
}
