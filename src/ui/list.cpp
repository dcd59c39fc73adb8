/*
 * Lays out a scrolling column in one pass. Elements are recorded unshifted while their heights add
 * up to the content's height; only then can a pending reveal and the clamp settle the offset,
 * after which the rows get their final places. The clip, the wheel target and the thumb are
 * recorded after the rows, and Ops::Arrange puts everything into drawing order at the end.
 * ListState keeps the offset between frames, with the measures DragBy needs before the next
 * layout.
 */
#include "ui/list.h"

#include <algorithm>

#include "ui/theme.h"

namespace quennick::ui {

Dimensions LayoutList(Context& gtx, const Theme& th, ListState& state, int count, const ListElement& element) {
  Ops& ops = *gtx.Ops;
  const Constraints cs = gtx.Constraints;
  const int strip = gtx.Dp(10);
  const int width = std::max(0, cs.Max.x);
  const int rowWidth = std::max(0, width - strip);

  // Lay out every element to learn the content's height; they are few (at most 100 log lines or the
  // machine's serial ports).
  const std::size_t start = ops.Mark();
  std::vector<Ops::Placed> rows;
  int content = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t b = ops.Mark();
    Context k = gtx.With({{rowWidth, 0}, {rowWidth, 1 << 24}});
    Dimensions d = element(k, i);
    rows.push_back({b, ops.Mark(), {0, content}});
    content += d.size.y;
  }
  const int height = std::max(cs.Min.y, std::min(content, cs.Max.y));
  const float maxOffset = float(std::max(0, content - height));
  if (state.reveal >= 0 && state.reveal < count) {
    const std::size_t i = std::size_t(state.reveal);
    const float top = float(rows[i].offset.y);
    const float bottom = i + 1 < rows.size() ? float(rows[i + 1].offset.y) : float(content);
    // The top is tested last, so it wins for a row taller than the list: with height 100 and
    // offset 0, a row from 150 to 300 first gives 200, then 150.
    if (bottom > state.offset + float(height)) state.offset = bottom - float(height);
    if (top < state.offset) state.offset = top;
  }
  state.reveal = -1;
  state.offset = std::clamp(state.offset, 0.0f, maxOffset);
  // Rows move by whole pixels; the fraction stays in state.offset, so small drags still add up.
  const int off = int(state.offset);
  for (auto& r : rows) r.offset.y -= off;

  // Clip the rows to the list's area less the strip.
  ClipPush(ops, {0, 0, float(rowWidth), float(height)});
  const std::size_t clipAt = ops.Mark() - 1;
  std::vector<Ops::Placed> order;
  order.push_back({clipAt, clipAt + 1, {0, 0}});
  for (auto& r : rows) order.push_back(r);
  ClipPop(ops);
  order.push_back({ops.Mark() - 1, ops.Mark(), {0, 0}});
  // The whole list takes the wheel.
  AddHit(ops, {0, 0, float(width), float(height)}, HitKind::Scroll, &state);
  // Recorded late but placed first: it lies beneath the rows' own targets and outside their clip.
  order.insert(order.begin(), {ops.Mark() - 1, ops.Mark(), {0, 0}});

  // The scroll indicator: 6 dp wide with 2 dp clear around it, at least the finger size long.
  state.content = float(content);
  state.viewport = float(height);
  const float pad = float(gtx.Dp(2));
  const float trackLen = std::max(0.0f, float(height) - 2 * pad);
  if (content > height && height > 0) {
    const float thumbLen =
        std::min(trackLen, std::max(float(gtx.Dp(th.FingerSize)), trackLen * float(height) / float(content)));
    // With height 500, content 2000 and pad 2, the track is 496, the thumb 124 (if the finger size
    // is no larger) and the travel 372. Offset 750 of 1500 puts the thumb at 186, and DragBy(186)
    // moves the content by 750.
    const float travel = trackLen - thumbLen;
    state.track = travel;
    const float pos = maxOffset > 0 ? travel * state.offset / maxOffset : 0;
    const float x0 = float(width - strip) + pad;
    const RectF thumb{x0, pad + pos, x0 + float(gtx.Dp(6)), pad + pos + thumbLen};
    const std::size_t b = ops.Mark();
    Fill(ops, thumb, WithAlpha(th.Fg, state.thumbHovered ? 200 : 150), float(gtx.Dp(3)));
    AddHit(ops, thumb, HitKind::Drag, &state);
    order.push_back({b, ops.Mark(), {0, 0}});
  } else {
    // A zero track makes DragBy do nothing.
    state.track = 0;
  }
  ops.Arrange(start, order);
  return {{width, height}};
}

}  // namespace quennick::ui
