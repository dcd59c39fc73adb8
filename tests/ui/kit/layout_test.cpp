#include <gtest/gtest.h>

#include "ui/headless.h"
#include "ui/image.h"
#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::ui {
namespace {

// A box of a fixed size that records where it ended up.
Widget Box(int w, int h, RectF* where = nullptr) {
  return [=](Context& gtx) {
    Fill(*gtx.Ops, {0, 0, float(w), float(h)}, Rgb(0x123456));
    if (where) *where = {};
    return Dimensions{gtx.Constraints.Constrain({w, h})};
  };
}

// The rectangles of the fills drawn, in drawing order.
std::vector<RectF> Fills(const Headless& h) {
  std::vector<RectF> out;
  for (const Op& op : h.Ops()) {
    if (op.kind == OpKind::Fill) out.push_back(op.rect);
  }
  return out;
}

TEST(Flex, RigidFirstThenFlexedTakesTheRestInListedOrder) {
  Headless h({200, 100});
  Size flexedGot;
  h.Frame([&](Context& gtx) {
    Column(gtx, {Rigid(Box(50, 30)),
                 Flexed(1,
                        [&](Context& c) {
                          flexedGot = c.Constraints.Min;
                          Fill(*c.Ops, {0, 0, 10, float(c.Constraints.Min.y)}, Rgb(0xFF0000));
                          return Dimensions{c.Constraints.Min};
                        }),
                 Rigid(Box(60, 20))});
  });
  EXPECT_EQ(flexedGot.y, 50);
  auto f = Fills(h);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], (RectF{0, 0, 50, 30}));
  EXPECT_EQ(f[1], (RectF{0, 30, 10, 80}));
  EXPECT_EQ(f[2], (RectF{0, 80, 60, 100}));
}

// A rigid child measured after the space ran out gets no height, never a negative one.
TEST(Flex, RigidChildrenNeverGetBelowZero) {
  Headless h({100, 50});
  std::vector<int> maxes;
  h.Frame([&](Context& gtx) {
    auto probe = [&](int height) {
      return Rigid([&, height](Context& c) {
        maxes.push_back(c.Constraints.Max.y);
        return Dimensions{c.Constraints.Constrain({10, height})};
      });
    };
    Column(gtx, {probe(40), probe(40), probe(40), Flexed(1, Box(0, 0))});
  });
  EXPECT_EQ(maxes, (std::vector<int>{50, 10, 0}));
}

TEST(Flex, SpaceBetweenPutsChildrenAtBothEnds) {
  Headless h({300, 100});
  h.Frame([&](Context& gtx) {
    LayoutWith(gtx, {{300, 0}, {300, 100}}, [&](Context& c) {
      return Flex{Axis::Horizontal, Spacing::SpaceBetween}.Layout(c, {Rigid(Box(40, 10)), Rigid(Box(60, 20))});
    });
  });
  auto f = Fills(h);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].x0, 0);
  EXPECT_EQ(f[1].x1, 300);
}

TEST(Layout, InsetStackAndCentring) {
  Headless h({101, 80}, 2);  // 2 px per dp
  h.Frame([&](Context& gtx) {
    Column(gtx, {Rigid([&](Context& c) {
                   return Inset{1, 2, 3, 4}.Layout(c, Box(10, 10));
                 }),
                 Rigid([&](Context& c) { return CenterH(c, Box(51, 5)); }), Rigid([&](Context& c) {
                   // The front layer sets the size; the back layer is drawn first at that size.
                   return Stack(
                       c,
                       {Expanded([](Context& k) {
                          Fill(*k.Ops, {0, 0, float(k.Constraints.Min.x), float(k.Constraints.Min.y)}, Rgb(0xCFCFCF));
                          return Dimensions{k.Constraints.Min};
                        }),
                        Stacked(Box(30, 7))});
                 })});
  });
  auto f = Fills(h);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], (RectF{8, 2, 18, 12}));     // left 4 dp, top 1 dp, at 2 px per dp
  EXPECT_EQ(f[1], (RectF{75, 18, 126, 23}));  // (202 - 51) / 2 = 75, rounded down
  EXPECT_EQ(f[2], (RectF{0, 23, 30, 30}));    // back layer first, at the front's size
  EXPECT_EQ(f[3], (RectF{0, 23, 30, 30}));
}

// Lines break between words; inside a word only when the word alone is wider than the line, never
// after its punctuation ("my.firmware.bin" stays whole when it fits a line of its own).
TEST(Label, WrapsBetweenWordsAndInsideAWordOnlyWhenItAloneDoesNotFit) {
  struct Case {
    const char* text;
    const char* fits;  // the line is as wide as this text, and a hair more
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"alpha beta gamma", "alpha beta", {"alpha beta", "gamma"}},
      {"open my.firmware.bin", "my.firmware.bin", {"open", "my.firmware.bin"}},
      {"my.firmware.bin, then more", "my.firmware.bin,", {"my.firmware.bin,", "then more"}},
      {"a,b;c!d", "a,b;c", {"a,b;c", "!d"}},         // one word too wide: cut where it overflows
      {"ééééé", "éé", {"éé", "éé", "é"}},            // whole characters, never bytes
      {"alpha   beta", "alpha", {"alpha", "beta"}},  // the spaces at a break belong to no line
      {"  lead  two   spaces  ", "  lead  two   spaces  and more", {"  lead  two   spaces"}},
      {"ab c", "", {"a", "b", "c"}},  // at least one character a line
      {"one\ntwo", "one two three", {"one", "two"}},
      {"\n", "x", {"", ""}},
      {"", "x", {""}},
      {"✓ File is valid (1.00 MB)", "✓ File is valid", {"✓ File is valid", "(1.00 MB)"}},
  };
  Headless h({800, 600});
  h.Frame([&](Context& gtx) {
    const float px = gtx.Sp(16);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(WrapText(gtx, px, c.text, TextWidth(gtx, px, c.fits) + 0.01f), c.want);
    }
    // A long word after a short one goes to a line of its own and is cut into lines that each take as
    // many characters as fit.
    const std::string word = "abcdefghijklmnopqrstuvwxyz0123456789";
    const float max = TextWidth(gtx, px, "abcdefghij");
    auto lines = WrapText(gtx, px, "to " + word, max);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "to");
    std::string joined;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      joined += lines[i];
      EXPECT_LE(TextWidth(gtx, px, lines[i]), max);
      if (i + 1 < lines.size()) {
        EXPECT_GT(TextWidth(gtx, px, lines[i] + lines[i + 1][0]), max) << lines[i];
      }
    }
    EXPECT_EQ(joined, word);
  });
}

TEST(Label, MiddleAlignmentCentresEachLineInTheBlock) {
  Headless h({800, 600});
  h.Frame([&](Context& gtx) {
    LayoutWith(gtx, Constraints::Loose({800, 600}),
               [](Context& c) { return Label(c, {.align = TextAlign::Middle}, "a much longer first line\nshort"); });
  });
  auto first = h.FindText("a much longer first line");
  auto second = h.FindText("short");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->x0, 0);
  EXPECT_NEAR((second->x0 + second->x1) / 2, (first->x0 + first->x1) / 2, 1.0);
  EXPECT_GT(second->y0, first->y0);
}

TEST(Image, FittedInsideAndCovering) {
  Image img{.width = 1200, .height = 846};
  Headless h({800, 600});
  h.Frame([&](Context& gtx) {
    LayoutWith(gtx, Constraints::Loose({800, 600}), [&](Context& c) { return FittedImage(c, img); });
    LayoutWith(gtx, Constraints::Exact({800, 600}), [&](Context& c) { return CoveringImage(c, img); });
  });
  std::vector<Op> images;
  for (const Op& op : h.Ops()) {
    if (op.kind == OpKind::Image) images.push_back(op);
  }
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].rect, (RectF{0, 0, 800, 564}));  // 846 × 800 / 1200 = 564
  // Covering 800 × 600: scaled to 851 × 600, the right-hand 51 px cut off.
  EXPECT_EQ(images[1].rect, (RectF{0, 0, 800, 600}));
  EXPECT_NEAR(images[1].uv.x1, 800.0 / (1200 * 600.0 / 846), 1e-4);
  EXPECT_FLOAT_EQ(images[1].uv.y1, 1);
}

}  // namespace
}  // namespace quennick::ui
