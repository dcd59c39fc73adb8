/*
 * Builds the line naming an upload's change, each side taking the best evidence there is: a start
 * heard before the image written, a named application before a bare failure to start.
 */
#include "app/version_change.h"

namespace quennick::app {

std::string ApplicationText(const Application& a) {
  const std::string name = a.project.empty() ? "(unnamed)" : a.project;
  return a.version.empty() ? name : name + " " + a.version;
}

std::string VersionChange(const ReceiverFacts& facts) {
  const auto& now = facts.after ? facts.after : facts.written;
  if (!now) return "";
  std::string from = "unknown";
  if (facts.before)
    from = ApplicationText(*facts.before);
  else if (!facts.beforeFailure.empty())
    from = "did not start";
  // The same project on both sides is named once: "quennick-receiver 2.3.0 → 2.4.1".
  const bool sameProject =
      facts.before && !facts.before->project.empty() && facts.before->project == now->project && !now->version.empty();
  // An empty new version keeps the full name here, or nothing would follow the arrow.
  std::string to = sameProject ? now->version : ApplicationText(*now);
  if (!facts.after) to += " (start not seen)";
  return from + " → " + to;
}

}  // namespace quennick::app
