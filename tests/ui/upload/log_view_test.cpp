// The log view: entries with 4 dp around 14 sp text, the 10 dp strip for the scrollbar, always at
// the newest line, and the thumb's size and colours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/headless.h"
#include "ui/layout.h"
#include "ui/theme.h"
#include "widgets/log_view.h"

namespace quennick::widgets {
namespace {

using Lines = std::vector<std::string>;

class LogViewTest : public ::testing::Test {
 protected:
  // The view laid out exactly `size` at (x, y) of the window.
  void Frame(const Lines& lines, ui::Size size = {300, 200}, ui::Point at = {50, 40}) {
    h.Frame([&](ui::Context& gtx) {
      const std::size_t start = gtx.Ops->Mark();
      ui::LayoutWith(gtx, ui::Constraints::Exact(size), [&](ui::Context& c) { return view.Layout(c, th, lines); });
      gtx.Ops->Shift(start, at);
    });
  }
  std::vector<ui::Op> Fills() const {
    std::vector<ui::Op> out;
    for (const auto& op : h.Ops())
      if (op.kind == ui::OpKind::Fill) out.push_back(op);
    return out;
  }
  std::vector<ui::Op> TextOps() const {
    std::vector<ui::Op> out;
    for (const auto& op : h.Ops())
      if (op.kind == ui::OpKind::Text) out.push_back(op);
    return out;
  }

  ui::Headless h{{800, 600}};
  const ui::Theme th;
  LogView view = NewLogView();
};

Lines Numbered(int n, const std::string& prefix = "line ") {
  Lines out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(LogViewTest, EmptyDrawsNothing) {
  Frame({});
  EXPECT_TRUE(TextOps().empty());
  EXPECT_TRUE(Fills().empty());
  EXPECT_EQ(view.list.offset, 0);
}

TEST_F(LogViewTest, ShortLinesStandAtTheTopWithoutThumb) {
  Frame({"one", "two", "three"});
  const auto texts = TextOps();
  ASSERT_EQ(texts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texts[i].rect.x0, 50 + 4);
    EXPECT_EQ(texts[i].rect.y0, 40 + 4 + float(i) * (14 + 8));
    EXPECT_EQ(texts[i].fontPx, 14);
    EXPECT_EQ(texts[i].color, th.Fg);
  }
  EXPECT_TRUE(Fills().empty());
}

TEST_F(LogViewTest, ManyLinesEndAtTheNewestWithTheThumbAtTheBottom) {
  const Lines lines = Numbered(100);
  Frame(lines);
  auto last = h.FindText("line 99");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->y1, 40 + 200 - 4);
  const auto fills = Fills();
  ASSERT_EQ(fills.size(), 1u);
  const auto thumb = fills[0];
  EXPECT_EQ(thumb.rect.x0, 50 + 300 - 10 + 2);
  EXPECT_EQ(thumb.rect.x1, 50 + 300 - 10 + 2 + 6);
  EXPECT_EQ(thumb.rect.y1, 40 + 200 - 2);
  EXPECT_EQ(thumb.rect.H(), 38);  // the visible fraction is below the finger size
  EXPECT_EQ(thumb.rounding, 3);
  EXPECT_EQ(thumb.color, ui::Rgba(0x00000096));

  // The wheel and a drag of the thumb do not move it off the newest line.
  h.Wheel(200, 140, 5);
  Frame(lines);
  EXPECT_EQ(h.FindText("line 99")->y1, 40 + 200 - 4);
  const float tx = (thumb.rect.x0 + thumb.rect.x1) / 2, ty = (thumb.rect.y0 + thumb.rect.y1) / 2;
  h.Move(tx, ty);
  Frame(lines);
  EXPECT_EQ(Fills()[0].color, ui::Rgba(0x000000C8));  // hovered
  h.Press(tx, ty);
  h.Move(tx, ty - 100);
  Frame(lines);
  h.Release(tx, ty - 100);
  Frame(lines);
  EXPECT_EQ(h.FindText("line 99")->y1, 40 + 200 - 4);
}

TEST_F(LogViewTest, LongLinesWrapWithinTheirEntry) {
  const std::string longLine =
      "failed to write block 5: failed to read response: timeout reading response (no data received)";
  Frame({"first", longLine, "after"});
  const auto texts = TextOps();
  ASSERT_GE(texts.size(), 4u);  // the long line took more than one row
  for (const auto& t : texts) EXPECT_LE(t.rect.x1, 50 + 300 - 10 - 4 + 0.5f) << t.text;
  const auto after = h.FindText("after");
  ASSERT_TRUE(after);
  const float rows = float(texts.size() - 2);
  EXPECT_EQ(after->y0, 40 + 3 * 4 + 4 + (1 + rows) * 14 + 4 * 1);
}

TEST_F(LogViewTest, ReplacedLastLineStillEndsTheView) {
  Lines lines = Numbered(40);
  Frame(lines);
  lines.back() = "✓ a much longer line that replaces the announcing one and wraps onto a second row of its entry";
  Frame(lines);
  const auto texts = TextOps();
  EXPECT_EQ(texts.back().rect.y1, 40 + 200 - 4);
  EXPECT_NE(texts.back().text, "line 39");
  // Emptied, the view shows nothing; the next line stands at the top.
  Frame({});
  EXPECT_TRUE(TextOps().empty());
  Frame({"fresh"});
  EXPECT_EQ(h.FindText("fresh")->y0, 40 + 4);
}

}  // namespace
}  // namespace quennick::widgets
