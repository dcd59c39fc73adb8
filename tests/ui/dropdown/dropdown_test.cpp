#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/headless.h"
#include "ui/layout.h"
#include "ui/theme.h"
#include "widgets/dropdown.h"

namespace quennick::widgets {
namespace {

using namespace ui;

const Color Red = Rgb(0xFF0000);

// A dropdown 300 dp wide at (20, 20) dp, with a clickable red panel under the place where its list
// opens. The panel is laid out after the dropdown, so only the list's deferral puts the list on top.
struct Fixture {
  Theme th;
  Dropdown d;
  Clickable beneath;
  Headless h;
  Dimensions trigger;
  Point at;

  explicit Fixture(std::vector<std::string> options, float scale = 1)
      : d(NewDropdown(std::move(options))), h({400, 500}, scale) {}

  void Frame() {
    h.Frame([&](Context& gtx) {
      at = {gtx.Dp(20), gtx.Dp(20)};
      const std::size_t start = gtx.Ops->Mark();
      trigger =
          LayoutWith(gtx, Constraints::Loose({gtx.Dp(300), gtx.Dp(400)}), [&](Context& c) { return d.Layout(c, th); });
      gtx.Ops->Shift(start, at);
      const RectF panel{float(at.x), float(at.y + trigger.size.y + gtx.Dp(10)), float(at.x + gtx.Dp(300)),
                        float(h.WindowPx().y)};
      Fill(*gtx.Ops, panel, Red);
      AddHit(*gtx.Ops, panel, HitKind::Click, &beneath);
    });
  }
  void ClickAndFrame(float x, float y) {
    h.Click(x, y);
    Frame();
  }
  void ClickAndFrame(const RectF& r) { ClickAndFrame((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2); }

  RectF Trigger() const { return RectAt(at, trigger.size); }
  // The label of the trigger (drawn in the ordinary pass).
  std::vector<std::string> TriggerTexts() const {
    std::vector<std::string> out;
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Text && !op.deferred) out.push_back(op.text);
    }
    return out;
  }
  // The row label `text` in the open list.
  std::optional<RectF> Row(const std::string& text) const {
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Text && op.deferred && op.text == text) return op.rect;
    }
    return std::nullopt;
  }
  // The open list's box, from its first three fills (its left, right and bottom borders), or nothing
  // when no list is drawn.
  std::optional<RectF> List() const {
    std::vector<RectF> borders;
    for (const Op& op : h.Ops()) {
      if (op.deferred && op.kind == OpKind::Fill && borders.size() < 3) borders.push_back(op.rect);
    }
    if (borders.size() < 3) return std::nullopt;
    return RectF{borders[0].x0, borders[0].y0, borders[1].x1, borders[2].y1};
  }
  bool AnyDeferred() const {
    for (const Op& op : h.Ops()) {
      if (op.deferred) return true;
    }
    return false;
  }
  // The colour on top at (x, y) as drawn: ordinary operations, then deferred ones, each fill cut to
  // the clip it was drawn in (the list clips its rows).
  Color FillAt(float x, float y) const {
    Color top{0, 0, 0, 0};
    for (bool deferred : {false, true}) {
      std::vector<RectF> clips{{-1e9f, -1e9f, 1e9f, 1e9f}};
      for (const Op& op : h.Ops()) {
        if (op.deferred != deferred) continue;
        if (op.kind == OpKind::ClipPush) clips.push_back(clips.back().Intersect(op.rect));
        if (op.kind == OpKind::ClipPop && clips.size() > 1) clips.pop_back();
        if (op.kind == OpKind::Fill && op.rect.Contains(x, y) && clips.back().Contains(x, y)) top = op.color;
      }
    }
    return top;
  }
};

TEST(Dropdown, WithoutOptionsTheArrowTurnsAndNoListIsDrawn) {
  Fixture f({});
  f.Frame();
  EXPECT_EQ(f.TriggerTexts(), (std::vector<std::string>{"Select...", "▼"}));
  f.ClickAndFrame(f.Trigger());
  EXPECT_TRUE(f.d.isOpen);
  EXPECT_EQ(f.TriggerTexts(), (std::vector<std::string>{"Select...", "▲"}));
  EXPECT_FALSE(f.AnyDeferred());
  f.ClickAndFrame(f.Trigger());
  EXPECT_FALSE(f.d.isOpen);
  EXPECT_EQ(f.TriggerTexts(), (std::vector<std::string>{"Select...", "▼"}));
}

TEST(Dropdown, ChoosingClosesTheListAndShowsTheOption) {
  Fixture f({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"});
  f.Frame();
  f.ClickAndFrame(f.Trigger());
  ASSERT_TRUE(f.Row("/dev/ttyUSB1"));
  f.ClickAndFrame(*f.Row("/dev/ttyUSB1"));
  EXPECT_EQ(f.d.Selected, 1);
  EXPECT_FALSE(f.d.isOpen);
  EXPECT_FALSE(f.AnyDeferred());
  EXPECT_EQ(f.TriggerTexts(), (std::vector<std::string>{"/dev/ttyUSB1", "▼"}));

  // Choosing the chosen option again only closes the list.
  f.ClickAndFrame(f.Trigger());
  f.ClickAndFrame(*f.Row("/dev/ttyUSB1"));
  EXPECT_EQ(f.d.Selected, 1);
  EXPECT_FALSE(f.d.isOpen);

  // A second click on the trigger closes the list without choosing.
  f.ClickAndFrame(f.Trigger());
  EXPECT_TRUE(f.Row("/dev/ttyACM0"));
  f.ClickAndFrame(f.Trigger());
  EXPECT_FALSE(f.d.isOpen);
  EXPECT_EQ(f.d.Selected, 1);
  EXPECT_FALSE(f.beneath.Clicked());
}

// Click states are kept for rows the options no longer have and are read every frame, highest last.
TEST(Dropdown, SelectionsOutsideTheOptionsReadAsNothingChosen) {
  Fixture f({"a", "b", "c"});
  f.d.Selected = 2;
  f.Frame();
  f.ClickAndFrame(f.Trigger());
  const RectF rowA = *f.Row("a"), rowC = *f.Row("c");

  // The owner shortens the list: "c" is gone, the chosen index stays and reads as nothing chosen.
  f.d.Options = {"a"};
  f.Frame();
  EXPECT_EQ(f.d.Selected, 2);
  EXPECT_EQ(f.d.optionButtons.size(), 3u);
  EXPECT_EQ(f.TriggerTexts(), (std::vector<std::string>{"Select...", "▲"}));
  for (const Op& op : f.h.Ops()) EXPECT_FALSE(op.deferred && op.kind == OpKind::Fill && op.color == Rgb(0xE6E6FA));

  // Clicks on "a" and then, through the last frame's targets, on the row that was "c": the highest
  // index wins even though no option stands there any more.
  f.d.Options = {"a", "b", "c"};
  f.Frame();
  f.h.Click(rowA);
  f.d.Options = {"a"};
  f.h.Click(rowC);
  f.Frame();
  EXPECT_EQ(f.d.Selected, 2);
  EXPECT_FALSE(f.d.isOpen);
  EXPECT_EQ(f.TriggerTexts(), (std::vector<std::string>{"Select...", "▼"}));
  EXPECT_EQ(f.d.optionButtons.size(), 3u);
}

TEST(Dropdown, ALongListIs200DpTallScrollsAndKeepsItsPlace) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("port " + std::to_string(i));
  Fixture f(many);
  f.Frame();
  const Dimensions closed = f.trigger;
  f.ClickAndFrame(f.Trigger());
  EXPECT_EQ(f.trigger.size, closed.size);  // the open list adds nothing to the owner's layout
  ASSERT_TRUE(f.List());
  EXPECT_EQ(f.List()->H(), 200);
  EXPECT_TRUE(f.Row("port 0"));

  // The scroll indicator: the theme's foreground at alpha 150 in the strip.
  const RectF list = *f.List();
  bool thumb = false;
  for (const Op& op : f.h.Ops()) {
    thumb =
        thumb || (op.deferred && op.kind == OpKind::Fill && op.color == Rgba(0x00000096) && op.rect.x0 >= list.x1 - 10);
  }
  EXPECT_TRUE(thumb);

  f.h.Wheel(list.x0 + 50, list.y0 + 100, -3);
  f.Frame();
  const float offset = f.d.list.offset;
  EXPECT_GT(offset, 0);
  // The list stays within its 200 dp and clips the rows scrolled out of it.
  EXPECT_EQ(f.List()->H(), 200);
  EXPECT_FALSE(f.beneath.Clicked());

  f.ClickAndFrame(f.Trigger());
  EXPECT_FALSE(f.List());
  f.ClickAndFrame(f.Trigger());
  EXPECT_EQ(f.d.list.offset, offset);
  // The row at the list's top is the one that was there before closing.
  const float y = list.y0 + 1;
  const int firstVisible = int((offset + 1) / 32);
  const auto row = f.Row("port " + std::to_string(firstVisible));
  ASSERT_TRUE(row);
  EXPECT_LE(row->y0 - 8, y);
  EXPECT_GT(row->y1 + 8, y);
}

// At a bench with more receivers than the list shows at once, the row the keys move to is scrolled
// into view: opened by keyboard at the chosen port, then End, Home and Down; the wheel still scrolls
// freely afterwards.
TEST(Dropdown, TheKeyboardHighlightIsKeptInView) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("port " + std::to_string(i));
  Fixture f(many);
  f.d.Selected = 15;
  f.Frame();
  f.h.Key(Key::Tab);  // the trigger takes the focus
  f.Frame();
  auto key = [&](Key k) {
    f.h.Key(k);
    f.Frame();
  };
  auto shown = [&](int i) {
    const auto row = f.Row("port " + std::to_string(i));
    const auto list = f.List();
    // The label's box with the row's 8 dp insets lies wholly inside the list.
    return row && list && row->y0 - 8 >= list->y0 - 0.5f && row->y1 + 8 <= list->y1 + 0.5f;
  };
  key(Key::Return);
  ASSERT_TRUE(f.d.isOpen);
  EXPECT_EQ(f.d.highlighted, 15);
  EXPECT_TRUE(shown(15));
  key(Key::End);
  EXPECT_TRUE(shown(19));
  key(Key::Home);
  EXPECT_TRUE(shown(0));
  EXPECT_EQ(f.d.list.offset, 0);
  for (int i = 0; i < 7; ++i) key(Key::Down);
  EXPECT_EQ(f.d.highlighted, 7);
  EXPECT_TRUE(shown(7));
  EXPECT_FALSE(shown(0));
  const RectF list = *f.List();
  f.h.Wheel(list.x0 + 50, list.y0 + 100, 3);  // back to the top
  f.Frame();
  f.Frame();
  EXPECT_EQ(f.d.list.offset, 0);
  key(Key::Return);
  EXPECT_EQ(f.d.Selected, 7);
}

// Geometry and colours at scale 1 and 2: borders are one device pixel at both.
class DropdownLook : public testing::TestWithParam<float> {};

TEST_P(DropdownLook, TriggerListAndRows) {
  const float s = GetParam();
  Fixture f({"first", "second", "third"}, s);
  f.d.Selected = 1;
  f.Frame();
  const RectF t = f.Trigger();
  // The trigger: the whole width given, label height + 16 dp, #CFCFCF inside a 1 px black border.
  EXPECT_EQ(t.W(), 300 * s);
  EXPECT_EQ(t.H(), 32 * s);
  EXPECT_EQ(f.FillAt(t.x0 + 1, t.y0 + 1), Rgb(0xCFCFCF));
  for (auto [x, y] : {std::pair{t.x0, t.y0 + 5}, {t.x1 - 1, t.y0 + 5}, {t.x0 + 5, t.y0}, {t.x0 + 5, t.y1 - 1}}) {
    EXPECT_EQ(f.FillAt(x, y), Rgb(0x000000)) << x << "," << y;
  }
  // Label and arrow 8 dp inside; the arrow at the right end.
  const auto label = f.h.FindText("second"), arrow = f.h.FindText("▼");
  ASSERT_TRUE(label && arrow);
  EXPECT_EQ(label->x0 - t.x0, 8 * s);
  EXPECT_EQ(label->y0 - t.y0, 8 * s);
  EXPECT_NEAR(t.x1 - 8 * s, arrow->x1, 1.0);
  // No highlight of its own when hovered.
  f.h.Move(t.x0 + 10 * s, t.y0 + 10 * s);
  f.Frame();
  EXPECT_EQ(f.FillAt(t.x0 + 1, t.y0 + 1), Rgb(0xCFCFCF));

  f.ClickAndFrame(f.Trigger());
  ASSERT_TRUE(f.List());
  const RectF l = *f.List();
  EXPECT_EQ(f.trigger.size.y, t.H());
  // Under the trigger, its first pixel row on the trigger's bottom border, as wide as the trigger.
  EXPECT_EQ(l.x0, t.x0);
  EXPECT_EQ(l.x1, t.x1);
  EXPECT_EQ(l.y0, t.y1 - 1);
  EXPECT_EQ(l.H(), 3 * 32 * s + 1);
  // Side and bottom borders one pixel wide; no top line: the first row covers the trigger's border.
  EXPECT_EQ(f.FillAt(l.x0, l.y0 + 5 * s), Rgb(0x000000));
  EXPECT_EQ(f.FillAt(l.x0 + 1, l.y0 + 5 * s), Rgb(0xFFFFFF));
  EXPECT_EQ(f.FillAt(l.x1 - 1, l.y0 + 5 * s), Rgb(0x000000));
  EXPECT_EQ(f.FillAt(l.x1 - 2, l.y0 + 5 * s), Rgb(0xFFFFFF));
  EXPECT_EQ(f.FillAt(l.x0 + 20 * s, l.y1 - 1), Rgb(0x000000));
  EXPECT_EQ(f.FillAt(l.x0 + 20 * s, l.y1 - 2), Rgb(0xFFFFFF));
  EXPECT_EQ(f.FillAt(l.x0 + 20 * s, l.y0), Rgb(0xFFFFFF));

  // Rows: the chosen one lavender, the hovered one light grey, the rest white; highlights stop where
  // the 10 dp scroll strip begins.
  const RectF r1 = *f.Row("second"), r2 = *f.Row("third");
  EXPECT_EQ(r1.x0 - l.x0, 1 + 8 * s);
  f.h.Move(r2.x0, r2.y0);
  f.Frame();
  const float mid1 = (r1.y0 + r1.y1) / 2, mid2 = (r2.y0 + r2.y1) / 2;
  EXPECT_EQ(f.FillAt(l.x0 + 3 * s, mid1), Rgb(0xE6E6FA));
  EXPECT_EQ(f.FillAt(l.x0 + 3 * s, mid2), Rgb(0xF5F5F5));
  EXPECT_EQ(f.FillAt(l.x0 + 3 * s, (*f.Row("first")).y0), Rgb(0xFFFFFF));
  EXPECT_EQ(f.FillAt(l.x1 - 1 - 10 * s - 1, mid1), Rgb(0xE6E6FA));
  EXPECT_EQ(f.FillAt(l.x1 - 1 - 10 * s + 1, mid1), Rgb(0xFFFFFF));
  // The chosen colour wins over the hover colour.
  f.h.Move(r1.x0, mid1);
  f.Frame();
  EXPECT_EQ(f.FillAt(l.x0 + 3 * s, mid1), Rgb(0xE6E6FA));
  EXPECT_EQ(f.FillAt(l.x0 + 3 * s, mid2), Rgb(0xFFFFFF));
}

INSTANTIATE_TEST_SUITE_P(Scales, DropdownLook, testing::Values(1.0f, 2.0f));

TEST(Dropdown, TheOpenListCoversAndTakesTheClicksOfWhatLiesBeneath) {
  Fixture f({"one", "two", "three", "four"});
  f.Frame();
  f.ClickAndFrame(f.Trigger());
  const RectF l = *f.List();
  const RectF three = *f.Row("three");
  // The panel, drawn later in the frame, lies under the list where both are.
  EXPECT_EQ(f.FillAt(l.x0 + 3, (three.y0 + three.y1) / 2), Rgb(0xFFFFFF));
  EXPECT_EQ(f.FillAt(l.x0 + 3, l.y1 + 5), Red);

  // The list's border and its scroll strip take clicks and do nothing with them.
  f.ClickAndFrame(l.x0 + 20, l.y1 - 1);
  f.ClickAndFrame(l.x1 - 4, (three.y0 + three.y1) / 2);
  EXPECT_TRUE(f.d.isOpen);
  EXPECT_EQ(f.d.Selected, -1);
  EXPECT_FALSE(f.beneath.Clicked());
  // A row over the panel is chosen; the panel sees nothing.
  f.ClickAndFrame(three);
  EXPECT_EQ(f.d.Selected, 2);
  EXPECT_FALSE(f.beneath.Clicked());
  // Closed, the panel is reachable again.
  f.ClickAndFrame(l.x0 + 20, (three.y0 + three.y1) / 2);
  EXPECT_TRUE(f.beneath.Clicked());
}

}  // namespace
}  // namespace quennick::widgets
