// The text that redraws the live lines in place: a run's lines drawn over the last ones, a station's
// drawn below the lines said after clearing what was there.
#include "view.h"

#include <gtest/gtest.h>

namespace quennick::flash {
namespace {

TEST(View, RedrawingTakesTheLastDrawingsPlace) {
  struct Case {
    const char* name;
    Erase erase;
    std::size_t drawn;
    std::vector<std::string> above, live;
    std::string want;
    bool whole = false;
  };
  const Case cases[] = {
      {"first drawing", Erase::EachLine, 0, {}, {"a", "b"}, "\r\x1b[2Ka\n\r\x1b[2Kb\n"},
      {"over the last", Erase::EachLine, 2, {}, {"a", "b"}, "\x1b[2A\r\x1b[2Ka\n\r\x1b[2Kb\n"},
      // Fewer rows after a resize: nothing stale is left below.
      {"shorter than the last", Erase::EachLine, 3, {}, {"a"}, "\x1b[3A\r\x1b[2Ka\n\x1b[J"},
      {"station, nothing said", Erase::Below, 2, {}, {"a", "s"}, "\x1b[2A\r\x1b[Ja\ns\n"},
      {"station, lines said above", Erase::Below, 1, {"log 1", "log 2"}, {"s"}, "\x1b[1A\r\x1b[Jlog 1\nlog 2\ns\n"},
      // The end: the live lines taken away, what was said still written.
      {"station's end", Erase::Below, 2, {"log"}, {}, "\x1b[2A\r\x1b[Jlog\n"},
      {"station's end, nothing drawn", Erase::Below, 0, {}, {}, "\r\x1b[J"},
      // Another width: what was on the screen may have been wrapped or rejoined, so the screen is
      // cleared and drawn from its top.
      {"width changed, station", Erase::Below, 2, {"log"}, {"a", "s"}, "\x1b[H\x1b[2Jlog\na\ns\n", true},
      {"width changed, run", Erase::EachLine, 3, {}, {"a"}, "\x1b[H\x1b[2Ja\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Redrawing(c.erase, c.drawn, c.above, c.live, c.whole), c.want) << c.name;
}

}  // namespace
}  // namespace quennick::flash
