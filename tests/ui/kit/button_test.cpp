#include <gtest/gtest.h>

#include "app/app_state.h"
#include "ui/button.h"
#include "ui/headless.h"
#include "ui/theme.h"

namespace quennick::ui {
namespace {

TEST(Color, FillRules) {
  EXPECT_EQ(Hovered(Rgb(0x3F51B5)), Rgb(0x5766BE));
  EXPECT_EQ(Disabled(Rgb(0x3F51B5)), Rgba(0x4D5372A0));
  EXPECT_EQ(Hovered(Rgb(0x646464)), Rgb(0x777777));
  // A light fill moves towards black instead.
  EXPECT_EQ(Hovered(Rgb(0xF0F0F0)), Rgb(0xD2D2D2));
}

struct ButtonFixture {
  Theme th;
  Clickable btn;
  ButtonStyle style = StandardButton(th, "Next >");
  Headless h{{800, 600}};
  void Frame() {
    h.Frame([&](Context& gtx) {
      LayoutWith(gtx, Constraints::Loose(gtx.Constraints.Max), [&](Context& c) { return Button(c, btn, style); });
    });
  }
  RectF Box() const {
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Hit) return op.rect;
    }
    return {};
  }
};

TEST(Button, StandardLookHoverAndDisabled) {
  ButtonFixture f;
  f.Frame();
  RectF box = f.Box();
  // Label 14 sp with 10 dp above and below, 12 dp left and right.
  auto label = f.h.FindText("Next >");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->x0 - box.x0, 12);
  EXPECT_EQ(label->y0 - box.y0, 10);
  EXPECT_EQ(box.y1 - label->y1, 10);
  EXPECT_EQ(f.h.TextColor("Next >"), Rgb(0xFFFFFF));
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->color, Rgb(0x3F51B5));
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->rounding, 4);

  f.h.Move(box.x0 + 5, box.y0 + 5);
  f.Frame();
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->color, Rgb(0x5766BE));

  f.style.disabled = true;
  f.Frame();
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->color, Rgba(0x4D5372A0));
  EXPECT_EQ(f.h.TextColor("Next >"), Rgb(0xFFFFFF));
  f.h.Click(box);
  f.Frame();
  EXPECT_FALSE(f.btn.Clicked());
}

TEST(Button, KeyboardFocusClicksWithReturnAndSpace) {
  ButtonFixture f;
  f.Frame();
  f.h.Key(Key::Tab);
  f.Frame();
  RectF box = f.Box();
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->color, Rgb(0x5766BE));
  f.h.Key(Key::Return);
  EXPECT_TRUE(f.btn.Clicked());
  f.h.Key(Key::Space);
  EXPECT_TRUE(f.btn.Clicked());
  EXPECT_FALSE(f.btn.Clicked());
}

// A button that takes the focus as its screen appears is focused only after that frame was drawn: the
// frame asks for one more, which shows the focus fill, and then none (idle stays idle). The same holds
// for a button that a change of screen puts under the resting pointer.
TEST(Button, FocusOrHoverGainedWithAFrameIsDrawnByTheNext) {
  ButtonFixture f;
  auto frame = [&](Context& gtx) {
    LayoutWith(gtx, Constraints::Loose(gtx.Constraints.Max), [&](Context& c) { return Button(c, f.btn, f.style); });
  };
  auto draw = [&] {
    bool animate = false;
    f.h.Driver().Frame(f.h.WindowPx(), f.h.Now(), frame, &animate);
    return animate;
  };
  f.btn.wantFocus = true;
  EXPECT_TRUE(draw());
  const RectF box = f.Box();
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->color, Rgb(0x3F51B5));
  EXPECT_FALSE(draw());
  EXPECT_EQ(f.h.TopFillAt(box.x0 + 2, box.y0 + 5)->color, Rgb(0x5766BE));
  EXPECT_FALSE(draw());

  // The pointer rests where no button was; the next frame draws one there.
  ButtonFixture g;
  g.h.Move(20, 20);
  bool animate = false;
  g.h.Driver().Frame(
      g.h.WindowPx(), g.h.Now(), [](Context&) {}, &animate);
  EXPECT_FALSE(animate);
  g.h.Driver().Frame(
      g.h.WindowPx(), g.h.Now(),
      [&](Context& gtx) {
        LayoutWith(gtx, Constraints::Loose(gtx.Constraints.Max), [&](Context& c) { return Button(c, g.btn, g.style); });
      },
      &animate);
  EXPECT_TRUE(animate);
}

// The ripple grows and fades, stays inside the button's rounded shape, and keeps frames coming only
// while it is visible.
TEST(Button, RippleStaysInsideAndEnds) {
  ButtonFixture f;
  f.Frame();
  RectF box = f.Box();
  f.h.Press(box.x0 + 3, box.y0 + 3);
  bool sawRipple = false;
  for (int i = 0; i < 30; ++i) {
    f.Frame();
    for (const Op& op : f.h.Ops()) {
      if (op.kind != OpKind::Polygon) continue;
      sawRipple = true;
      EXPECT_EQ((Color{0xCC, 0xCC, 0xCC, 0}).r, op.color.r);
      EXPECT_LE(op.color.a, 179);
      for (std::size_t k = 0; k + 1 < op.points.size(); k += 2) {
        EXPECT_GE(op.points[k], box.x0 - 0.01f);
        EXPECT_LE(op.points[k], box.x1 + 0.01f);
        EXPECT_GE(op.points[k + 1], box.y0 - 0.01f);
        EXPECT_LE(op.points[k + 1], box.y1 + 0.01f);
        // Not in the rounded-off corner beyond the 4 dp radius.
        const float dx = std::max(0.0f, box.x0 + 4 - op.points[k]);
        const float dy = std::max(0.0f, box.y0 + 4 - op.points[k + 1]);
        EXPECT_LE(dx * dx + dy * dy, 16.5f);
      }
    }
  }
  EXPECT_TRUE(sawRipple);
  f.h.Release(box.x0 + 3, box.y0 + 3);
  EXPECT_TRUE(f.btn.Clicked());
  // 0.5 s to grow, 0.9 s to fade after the release: then no ripple and no more animation frames.
  for (int i = 0; i < 100; ++i) f.Frame();
  bool animate = true;
  f.h.Driver().Frame(
      f.h.WindowPx(), f.h.Now() + 1,
      [&](Context& gtx) {
        LayoutWith(gtx, Constraints::Loose(gtx.Constraints.Max), [&](Context& c) { return Button(c, f.btn, f.style); });
      },
      &animate);
  EXPECT_FALSE(animate);
  for (const Op& op : f.h.Ops()) EXPECT_NE(op.kind, OpKind::Polygon);
}

TEST(Ripple, CurveAndFade) {
  Press p{0, 0, 10.0, 10.2};
  EXPECT_FLOAT_EQ(Ripple(p, 10.0, 100).diameter, 0);
  EXPECT_NEAR(Ripple(p, 10.25, 100).diameter, 0.5 * 2 * std::sqrt(2.0) * 100, 0.01);
  EXPECT_NEAR(Ripple(p, 10.5, 100).diameter, 2 * std::sqrt(2.0) * 100, 0.01);
  EXPECT_NEAR(Ripple(p, 10.5, 100).alpha, 0.7, 1e-6);
  EXPECT_NEAR(Ripple(p, 10.95, 100).alpha, 0.35, 1e-6);
  EXPECT_TRUE(Ripple(p, 11.3, 100).visible);
  EXPECT_FALSE(Ripple(p, 11.5, 100).visible);
}

// A click on "Next >" is handled at the next frame; the screen changes the frame after.
TEST(Navigation, ClickHandledAtNextFrameScreenShowsTheFrameAfter) {
  Theme th;
  core::Window window;
  int frames = 0;
  window.invalidate = [&] { ++frames; };
  app::AppState state = app::NewAppState(&window, "1.0");
  Clickable next;
  std::vector<app::Screen> drawn;
  Headless h;
  auto page = [&](Context& gtx) {
    drawn.push_back(state.CurrentScreen);
    if (next.Clicked()) state.GoNext();
    Button(gtx, next, StandardButton(th, "Next >"));
  };
  h.Frame(page);
  h.Click(*h.FindText("Next >"));
  EXPECT_EQ(state.CurrentScreen, app::ScreenSplash);  // nothing happens between frames
  h.Frame(page);
  EXPECT_EQ(state.CurrentScreen, app::ScreenInstructions);
  EXPECT_EQ(frames, 1);  // GoNext asked for the frame that shows the new screen
  h.Frame(page);
  EXPECT_EQ(drawn, (std::vector<app::Screen>{app::ScreenSplash, app::ScreenSplash, app::ScreenInstructions}));
}

}  // namespace
}  // namespace quennick::ui
