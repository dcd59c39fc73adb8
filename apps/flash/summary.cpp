/*
 * Turns a run's finished reports into its closing output and exit status. Conclude folds each
 * report into an Ending through Add, prints the failures as it goes, then passes the result to
 * SayInterrupted and ExitStatus. SayInterrupted may end the process itself, so no status is
 * returned for an abandoned run. PrintSummary flushes its own output, so a later abrupt exit
 * cannot lose it.
 */
#include "summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quennick::flash {

void PrintSummary(const RunEnd& end, const std::string& file, bool json, const firmware::Firmware& fw) {
  if (json) {
    for (const auto* r : end.reports) std::printf("%s\n", JsonLine(*r, file).c_str());
    std::fflush(stdout);
    return;
  }
  std::size_t flashed = 0, unchanged = 0, portWidth = 0;
  for (const auto* r : end.reports) {
    // Each condition adds 0 or 1. One port flashed, one unchanged and one failed give "1 of 3
    // ports flashed, 1 unchanged".
    flashed += r->ok && !r->unchanged;
    unchanged += r->unchanged;
    portWidth = std::max(portWidth, Escaped(r->port).size());
  }
  const std::size_t ports = end.reports.size();
  std::printf("Summary: %zu of %zu %s flashed%s\n", flashed, ports, ports == 1 ? "port" : "ports",
              unchanged ? (", " + std::to_string(unchanged) + " unchanged").c_str() : "");
  for (const auto* r : end.reports) {
    std::printf("%s\n", SummaryLine(*r, portWidth).c_str());
    // The advice under a failed port's line, as the upload screen shows it under the error.
    if (!r->ok && !r->interrupted && r->advice) std::printf("  %s\n", r->advice->c_str());
    // The device refused the compressed write: the plain write that followed decided the outcome.
    if (!r->plainAfter.empty()) std::printf("  %s\n", PlainAfterText(*r).c_str());
  }
  std::printf("%s\n", FirmwareLine(fw.Image()).c_str());
  std::fflush(stdout);
}

void Ending::Add(const PortReport& r) {
  // Tested before ok, so an interrupted port is listed as unfinished and never sets failed.
  if (r.interrupted) {
    unfinished += (unfinished.empty() ? "" : ", ") + Escaped(r.port);
  } else if (!r.ok) {
    failed = true;
  }
}

void SayInterrupted(const Ending& e) {
  if (e.interrupted)
    std::fprintf(stderr, "✗ Interrupted%s%s\n",
                 e.unfinished.empty() ? "" : "; left unfinished: ", e.unfinished.c_str());
  std::fflush(stderr);
  // _Exit flushes no stdio buffers and runs no destructors, hence the flush just before.
  if (e.abandoned) std::_Exit(130);
}

int ExitStatus(const Ending& e) { return e.interrupted ? 130 : e.failed ? 1 : 0; }

int Conclude(const RunEnd& end) {
  const bool several = end.reports.size() > 1;
  Ending e{.interrupted = end.cancelled, .abandoned = end.abandoned};
  for (const auto* r : end.reports) {
    e.Add(*r);
    if (!r->ok && !r->interrupted)
      std::fprintf(stderr, "✗ Error: %s%s\n", several ? (Escaped(r->port) + ": ").c_str() : "", r->error.c_str());
  }
  SayInterrupted(e);
  return ExitStatus(e);
}

}  // namespace quennick::flash
