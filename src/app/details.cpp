/*
 * Builds a plain-text support report, one labelled line per fact and then the log, from the state
 * and its last attempt.
 */
#include "app/details.h"

#include "app/app_state.h"

namespace quennick::app {
namespace {

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
// An absent value and a present but empty one both come out as a dash.
std::string OrDash(const std::optional<std::string>& s) { return s ? OrDash(*s) : "-"; }

}  // namespace

std::string SupportDetails(const AppState& state) {
  // Stands in when LastAttempt is unset, so the lines below can read f without a check.
  const AttemptFacts none;
  const AttemptFacts& f = state.LastAttempt ? *state.LastAttempt : none;
  std::string out = "Program: quennick-uploader " + OrDash(state.Version) + "\n";
  // Completion is tested first, so it wins if an error is set too.
  if (state.UploadComplete)
    out += "Result: flashed\n";
  else if (state.UploadError)
    out += "Result: failed: " + state.UploadError->Text() + "\n";
  else
    out += "Result: -\n";
  out += "Port: " + OrDash(f.port) + "\n";
  out += "File: " + OrDash(f.file) + "\n";
  out += "File SHA-256: " + OrDash(f.sha256) + "\n";
  out += "File project: " + OrDash(f.project) + "\n";
  out += "File version: " + OrDash(f.version) + "\n";
  out += "Receiver chip: " + OrDash(f.chip) + "\n";
  out += "Receiver MAC: " + OrDash(f.mac) + "\n";
  out += "Receiver before: " + OrDash(f.before) + "\n";
  out += "Receiver after: " + OrDash(f.after) + "\n";
  out += "Log:\n";
  for (const auto& line : state.UploadLogs) out += "  " + line + "\n";
  return out;
}

}  // namespace quennick::app
