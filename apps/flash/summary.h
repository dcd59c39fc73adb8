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

// Prints the errors and the interruption; the exit status: 0 every port flashed or unchanged, 1 any
// failed, 130 interrupted. An abandoned run leaves at once (its threads are still running).
int Conclude(const RunEnd& end);

}  // namespace quennick::flash
