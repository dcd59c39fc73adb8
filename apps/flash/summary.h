#pragma once
// The end of a run: the summary (text, or --json one object per port) on standard output, each
// failed port's error and an interruption on standard error, and the exit status.
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "report.h"

namespace quennick::flash {

struct RunEnd {
  std::vector<const PortReport*> reports;
  bool cancelled = false;  // Ctrl-C or a polite kill
  bool abandoned = false;  // a second one: some uploads were left winding down
};

// Prints the summary of text or JSON lines.
void PrintSummary(const RunEnd& end, const std::string& file, bool json, const firmware::Firmware& fw);

// How a run or a station's session ended, for its last words and its exit status.
struct Ending {
  bool interrupted = false;  // ended by a signal (a station's: with ports busy)
  bool abandoned = false;    // a second signal: uploads were left winding down
  bool failed = false;       // a port failed, other than by the interruption
  std::string unfinished;    // the ports interrupted, in the order they ended

  // Counts a port that has ended.
  void Add(const PortReport& r);
};

// "✗ Interrupted; left unfinished: …" on standard error when interrupted. An abandoned end leaves
// there and then, 130: its threads are still running.
void SayInterrupted(const Ending& e);
// 130 interrupted, 1 any port failed, 0 every port flashed or unchanged.
int ExitStatus(const Ending& e);

// A run's end: each failed port's error, then the interruption; the exit status.
int Conclude(const RunEnd& end);

}  // namespace quennick::flash
