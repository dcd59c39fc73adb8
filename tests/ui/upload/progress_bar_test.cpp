// The progress bar: track and fill, the fill cut to whole pixels, the percentage rounded with a half
// going to the even neighbour, the height set once.
#include <gtest/gtest.h>

#include <optional>

#include "ui/headless.h"
#include "ui/layout.h"
#include "ui/theme.h"
#include "widgets/progress_bar.h"

namespace quennick::widgets {
namespace {

constexpr ui::Color Track = ui::Rgb(0xC8C8C8);

struct Drawn {
  ui::Dimensions size;
  std::vector<ui::Op> fills;
  std::optional<ui::Op> text;
};

// Lays the bar out at the window's top-left in a box `width` px wide; returns what it drew.
Drawn LayOut(ui::Headless& h, ProgressBar& bar, int width) {
  const ui::Theme th;
  Drawn d;
  h.Frame([&](ui::Context& gtx) {
    d.size = ui::LayoutWith(gtx, {{0, 0}, {width, 10000}}, [&](ui::Context& c) { return bar.Layout(c, th); });
  });
  for (const auto& op : h.Ops()) {
    if (op.kind == ui::OpKind::Fill) d.fills.push_back(op);
    if (op.kind == ui::OpKind::Text) d.text = op;
  }
  return d;
}

TEST(ProgressBar, FillAndPercentage) {
  struct Case {
    float progress;
    int width;
    const char* text;
    int fill;  // 0: no fill drawn
  };
  const Case cases[] = {
      {0, 768, "0%", 0},
      {1, 768, "100%", 768},
      {-0.5f, 768, "0%", 0},          // below 0 counts as 0
      {1.7f, 768, "100%", 768},       // above 1 counts as 1
      {0.125f, 768, "12%", 96},       // 12.5 goes to the even 12
      {0.375f, 768, "38%", 288},      // 37.5 goes to the even 38
      {0.995f, 768, "100%", 764},     // 100% written, a sliver of track still showing
      {0.001f, 768, "0%", 0},         // narrower than a pixel: nothing visible
      {1.0f / 3.0f, 100, "33%", 33},  // cut, not rounded
      {2.0f / 3.0f, 100, "67%", 66},
  };
  ui::Headless h({800, 600});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "progress " << c.progress << " in " << c.width);
    ProgressBar bar{c.progress, 0};
    const Drawn d = LayOut(h, bar, c.width);
    EXPECT_EQ(bar.Progress, c.progress);  // the owner's value is left alone
    ASSERT_GE(d.fills.size(), 1u);
    EXPECT_EQ(d.fills[0].rect, (ui::RectF{0, 0, float(c.width), 30}));
    EXPECT_EQ(d.fills[0].color, Track);
    EXPECT_EQ(d.fills[0].rounding, 0);
    if (c.fill == 0) {
      EXPECT_EQ(d.fills.size(), 1u);
    } else {
      ASSERT_EQ(d.fills.size(), 2u);
      EXPECT_EQ(d.fills[1].rect, (ui::RectF{0, 0, float(c.fill), 30}));
      EXPECT_EQ(d.fills[1].color, ui::Theme{}.ContrastBg);
    }
    ASSERT_TRUE(d.text);
    EXPECT_EQ(d.text->text, c.text);
  }
}

TEST(ProgressBar, PercentageEndsUnderTheBarsRightEnd) {
  ui::Headless h({800, 600});
  ProgressBar bar{0.5f, 0};
  const Drawn d = LayOut(h, bar, 500);
  ASSERT_TRUE(d.text);
  EXPECT_EQ(d.text->text, "50%");
  EXPECT_FLOAT_EQ(d.text->rect.x1, 500);
  EXPECT_EQ(d.text->rect.y0, 30 + 8);
  EXPECT_EQ(d.text->fontPx, 16);
  EXPECT_EQ(d.text->color, ui::Theme{}.Fg);
  // The widget's size: the whole width, the bar, the gap and the line.
  EXPECT_EQ(d.size.size.x, 500);
  EXPECT_EQ(d.size.size.y, 30 + 8 + 16);
}

TEST(ProgressBar, HeightIsSetOnceAndKeptWhenTheOwnerSetIt) {
  struct Case {
    float height;
    float scale;
    float heightAfter;
    int px;
  };
  const Case cases[] = {
      {0, 1, 30, 30},   // the default, written into the field
      {12, 1, 12, 12},  // the owner's height, unchanged
      {0, 2, 30, 60},   // dp at twice the density
      {12.3f, 1, 12.3f, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << " at " << c.scale);
    ui::Headless h({400, 300}, c.scale);
    ProgressBar bar{0.5f, c.height};
    for (int i = 0; i < 2; ++i) {
      const Drawn d = LayOut(h, bar, 200);
      EXPECT_EQ(bar.Height, c.heightAfter);
      EXPECT_EQ(d.fills[0].rect.y1, float(c.px));
      EXPECT_EQ(d.text->rect.y0, float(c.px) + 8 * c.scale);
    }
  }
}

}  // namespace
}  // namespace quennick::widgets
