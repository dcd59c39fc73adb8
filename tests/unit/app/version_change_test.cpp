// The completion screen's line: what the receiver ran before the upload and runs after it, and what
// it says when either is not known.
#include <gtest/gtest.h>

#include "app/version_change.h"

namespace quennick::app {
namespace {

// A project's name is repeated after the arrow only when it changes: 2.3.0 to 2.4.1 of one project
// names it once, while bootstrap 0.1 is followed by the new name too. When the start afterwards is
// not seen, the right side comes from what was written and says so. With nothing written the line
// is empty, even though the earlier version is known.
TEST(VersionChange, NamesWhatWasKnownAndSaysWhatWasNot) {
  const Application v230{"quennick-receiver", "2.3.0", ""}, v241{"quennick-receiver", "2.4.1", ""};
  const struct {
    const char* name;
    ReceiverFacts facts;
    std::string line;
  } cases[] = {
      {"both heard, one project", {.before = v230, .written = v241, .after = v241}, "quennick-receiver 2.3.0 → 2.4.1"},
      {"another project before",
       {.before = Application{"bootstrap", "0.1", ""}, .written = v241, .after = v241},
       "bootstrap 0.1 → quennick-receiver 2.4.1"},
      {"an unnamed application before",
       {.before = Application{"", "", ""}, .written = v241, .after = v241},
       "(unnamed) → quennick-receiver 2.4.1"},
      {"nothing telling before", {.written = v241, .after = v241}, "unknown → quennick-receiver 2.4.1"},
      {"heard failing before",
       {.beforeFailure = "Brownout detector was triggered", .written = v241, .after = v241},
       "did not start → quennick-receiver 2.4.1"},
      {"its start after not seen",
       {.before = v230, .written = v241},
       "quennick-receiver 2.3.0 → 2.4.1 (start not seen)"},
      {"nothing written", {.before = v230}, ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(VersionChange(c.facts), c.line) << c.name;
}

}  // namespace
}  // namespace quennick::app
