// Where the window opens: the wanted size where frame and content fit the work area, otherwise
// maximised, and sized and placed inside the work area in case nobody maximises it.
#include <gtest/gtest.h>

#include <optional>

#include "ui/platform/window_fit.h"

namespace {

using quennick::ui::FitWindow;
using quennick::ui::Frame;
using quennick::ui::Rect;

struct Case {
  const char* name;
  int wantW, wantH;
  Frame frame;
  std::optional<Rect> work;
  bool maximised;
  Rect content;  // x and y count only when maximised (placed)
};

TEST(FitWindow, Table) {
  const Frame openbox{20, 1, 5, 1};
  const Case cases[] = {
      {"no work area known: as wanted", 800, 600, openbox, std::nullopt, false, {0, 0, 800, 600}},
      {"frame and content fit exactly", 800, 600, openbox, Rect{0, 0, 802, 625}, false, {0, 0, 800, 600}},
      // The content fits the work area, the frame does not: a title bar above the screen otherwise.
      {"the frame pushes it over", 800, 600, openbox, Rect{0, 0, 1024, 600}, true, {112, 20, 800, 575}},
      // A laptop at 200 %: 960 × 540 units, a panel of 40 at the top.
      {"content taller than a work area below a panel",
       800,
       600,
       openbox,
       Rect{0, 40, 960, 500},
       true,
       {80, 60, 800, 475}},
      {"too wide only", 1600, 1200, Frame{}, Rect{0, 0, 1280, 1400}, true, {0, 100, 1280, 1200}},
      {"a work area off the origin (a second screen, a panel at the left)",
       800,
       600,
       Frame{},
       Rect{1064, 0, 600, 400},
       true,
       {1064, 0, 600, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fit = FitWindow(c.wantW, c.wantH, c.frame, c.work);
    EXPECT_EQ(fit.maximised, c.maximised);
    EXPECT_EQ(fit.placed, c.maximised);
    EXPECT_EQ(fit.content.w, c.content.w);
    EXPECT_EQ(fit.content.h, c.content.h);
    if (c.maximised) {
      EXPECT_EQ(fit.content.x, c.content.x);
      EXPECT_EQ(fit.content.y, c.content.y);
      // Frame and content inside the work area.
      EXPECT_GE(fit.content.x - c.frame.left, c.work->x);
      EXPECT_GE(fit.content.y - c.frame.top, c.work->y);
      EXPECT_LE(fit.content.x + fit.content.w + c.frame.right, c.work->x + c.work->w);
      EXPECT_LE(fit.content.y + fit.content.h + c.frame.bottom, c.work->y + c.work->h);
    }
  }
}

}  // namespace
