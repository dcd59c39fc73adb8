#include <gtest/gtest.h>

#include "ui/editor.h"
#include "ui/headless.h"
#include "ui/layout.h"
#include "ui/list.h"
#include "ui/theme.h"

namespace quennick::ui {
namespace {

// The topmost target takes the click; a deferred one is on top of everything drawn after it.
TEST(Input, TopmostTargetAndDeferredTakeTheClick) {
  Clickable under, over, overlay;
  Headless h({200, 200});
  auto frame = [&](Context& gtx) {
    AddHit(*gtx.Ops, {0, 0, 100, 100}, HitKind::Click, &under);
    gtx.Ops->PushDeferred();
    AddHit(*gtx.Ops, {50, 50, 150, 150}, HitKind::Click, &overlay);
    gtx.Ops->PopDeferred();
    AddHit(*gtx.Ops, {40, 40, 120, 120}, HitKind::Click, &over);
  };
  h.Frame(frame);
  h.Click(10, 10);
  h.Click(45, 45);
  h.Click(60, 60);
  EXPECT_TRUE(under.Clicked());
  EXPECT_TRUE(over.Clicked());
  EXPECT_TRUE(overlay.Clicked());
  EXPECT_FALSE(under.Clicked());
  // A press on one target released over another is no click.
  h.Press(10, 10);
  h.Release(45, 45);
  EXPECT_FALSE(under.Clicked());
  EXPECT_FALSE(over.Clicked());
}

// The editor sees the pointer where it is the topmost target, and everywhere while a press that began
// on it is held, even after the pointer left the window.
TEST(Input, TheEditorFollowsADragThatBeganOnIt) {
  EditorState editor;
  Clickable over;
  Headless h({200, 200});
  h.Frame([&](Context& gtx) {
    AddHit(*gtx.Ops, {0, 0, 100, 20}, HitKind::Editor, &editor);
    AddHit(*gtx.Ops, {80, 0, 100, 20}, HitKind::Click, &over);
  });
  Input& in = h.Driver().In();
  h.Move(10, 10);
  EXPECT_TRUE(in.PointerForEditor());
  h.Move(90, 10);  // under something drawn over it
  EXPECT_FALSE(in.PointerForEditor());
  h.Move(150, 150);
  EXPECT_FALSE(in.PointerForEditor());

  h.Press(10, 10);
  for (auto [x, y] : {std::pair{90.f, 10.f}, {150.f, 150.f}, {-40.f, 10.f}, {500.f, 10.f}}) {
    h.Move(x, y);
    EXPECT_TRUE(in.PointerForEditor()) << x << "," << y;
  }
  in.PointerLeft();
  EXPECT_TRUE(in.PointerForEditor());
  h.Release(500, 10);
  EXPECT_FALSE(in.PointerForEditor());

  // A press that began elsewhere never reaches it.
  h.Press(150, 150);
  h.Move(10, 10);
  EXPECT_TRUE(in.PointerForEditor());  // hovering it, as without a press
  h.Move(150, 10);
  EXPECT_FALSE(in.PointerForEditor());
  h.Release(150, 10);
}

TEST(List, ScrollsClampsAndKeepsTheStrip) {
  Theme th;
  ListState state;
  Headless h({200, 100});
  std::vector<RectF> rows;
  auto frame = [&](Context& gtx) {
    rows.clear();
    LayoutWith(gtx, Constraints::Loose({200, 100}), [&](Context& c) {
      return LayoutList(c, th, state, 10, [&](Context& k, int) { return Dimensions{{k.Constraints.Min.x, 30}}; });
    });
  };
  h.Frame(frame);
  h.Wheel(50, 50, -1);  // towards the end
  h.Frame(frame);
  EXPECT_GT(state.offset, 0);
  state.offset = 1e6;
  h.Frame(frame);
  EXPECT_EQ(state.offset, 200);  // 10 × 30 − 100
  // The thumb: 6 dp wide, 2 dp from the right edge strip's start, at the end of its track.
  std::optional<Op> thumb;
  for (const Op& op : h.Ops()) {
    if (op.kind == OpKind::Fill) thumb = op;
  }
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->rect.x0, 192);
  EXPECT_EQ(thumb->rect.W(), 6);
  EXPECT_EQ(thumb->rect.y1, 98);
  EXPECT_EQ(thumb->color, Rgba(0x00000096));
  EXPECT_GE(thumb->rect.H(), 38);
}

}  // namespace
}  // namespace quennick::ui
