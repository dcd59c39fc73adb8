/*
 * Draws a button, its focus ring and its press ripples as ops for one frame. Button measures the
 * label, paints the fill and ripples over the resulting box, then reorders the ops so that the
 * label ends up on top. Ripple computes its shape from a press and the time alone, so the presses
 * kept in the Clickable carry the animation from frame to frame. Each ripple is a circle polygon
 * cut by the button's rounded outline before it is added.
 */
#include "ui/button.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "ui/label.h"
#include "ui/theme.h"

namespace quennick::ui {
namespace {

constexpr double Expand = 0.5;  // seconds for the ripple to reach its full size
constexpr double Fade = 0.9;    // seconds for it to fade out after the press ends
constexpr float MaxAlpha = 0.7f;
const Color RippleColor = Rgb(0xCCCCCC);

double EaseInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

using Poly = std::vector<std::pair<float, float>>;

Poly RoundedRect(RectF r, float radius) {
  Poly p;
  // Capped at half the shorter side so that opposite corner arcs cannot overlap: a 100 by 20 box
  // asked for radius 15 gets 10.
  radius = std::min({radius, r.W() / 2, r.H() / 2});
  const int seg = 6;
  const float cx[4] = {r.x1 - radius, r.x0 + radius, r.x0 + radius, r.x1 - radius};
  const float cy[4] = {r.y1 - radius, r.y1 - radius, r.y0 + radius, r.y0 + radius};
  for (int c = 0; c < 4; ++c) {
    // Both ends of each quarter circle are included, 7 points a corner; the straight sides are the
    // joins between corners.
    for (int i = 0; i <= seg; ++i) {
      double a = (c * 90.0 + 90.0 * i / seg) * std::numbers::pi / 180.0;
      p.emplace_back(cx[c] + radius * float(std::cos(a)), cy[c] + radius * float(std::sin(a)));
    }
  }
  return p;
}

Poly Circle(float x, float y, float r) {
  Poly p;
  const int seg = 48;
  for (int i = 0; i < seg; ++i) {
    double a = 2 * std::numbers::pi * i / seg;
    p.emplace_back(x + r * float(std::cos(a)), y + r * float(std::sin(a)));
  }
  return p;
}

// Clips `subject` by the convex polygon `clip` (both counter-clockwise in screen terms, as built
// above: y grows downwards, so the winding is the same for both).
Poly ClipConvex(const Poly& subject, const Poly& clip) {
  // One clip edge is applied per pass, to what the pass before left over; once nothing is left the
  // loop stops.
  Poly out = subject;
  for (std::size_t i = 0; i < clip.size() && !out.empty(); ++i) {
    auto [ax, ay] = clip[i];
    auto [bx, by] = clip[(i + 1) % clip.size()];
    auto side = [&](std::pair<float, float> p) { return (bx - ax) * (p.second - ay) - (by - ay) * (p.first - ax); };
    auto inside = [&](std::pair<float, float> p) { return side(p) >= 0; };
    auto cross = [&](std::pair<float, float> p, std::pair<float, float> q) {
      const float sp = side(p), sq = side(q);
      // With sides of -2 and 6, t is 0.25: the edge is crossed a quarter of the way from p to q.
      const float t = sp == sq ? 0 : sp / (sp - sq);
      return std::pair<float, float>{p.first + t * (q.first - p.first), p.second + t * (q.second - p.second)};
    };
    Poly in = std::move(out);
    out.clear();
    for (std::size_t k = 0; k < in.size(); ++k) {
      auto cur = in[k];
      auto prev = in[(k + in.size() - 1) % in.size()];
      if (inside(cur)) {
        if (!inside(prev)) out.push_back(cross(prev, cur));
        out.push_back(cur);
      } else if (inside(prev)) {
        out.push_back(cross(prev, cur));
      }
    }
  }
  return out;
}

}  // namespace

ButtonStyle StandardButton(const Theme& th, std::string text) {
  return {.text = std::move(text),
          .background = th.ContrastBg,
          .color = th.ContrastFg,
          .textSizeSp = th.TextSize * 14 / 16};
}

RippleShape Ripple(const Press& p, double now, float longerSide) {
  const double t = now - p.start;
  if (t < 0) return {};
  RippleShape s;
  // At full size the radius is the diagonal of a square on the longer side, so a press in one
  // corner still reaches the opposite one.
  s.diameter = float(EaseInOut(t / Expand) * 2 * std::numbers::sqrt2 * longerSide);
  // The ink rises while it grows and the button is held, then fades once both are over.
  const double fadeStart = std::max(p.start + Expand, p.release < 0 ? now : p.release);
  double alpha = MaxAlpha * std::min(1.0, t / Expand);
  // Pressed at 0 and released at 0.2, the fade waits until 0.5; at 0.95 alpha is down to 0.35, and
  // from 1.4 the ripple is no longer visible.
  if (p.release >= 0 && now > fadeStart) alpha *= std::max(0.0, 1.0 - (now - fadeStart) / Fade);
  s.alpha = float(alpha);
  s.visible = p.release < 0 || now < fadeStart + Fade;
  return s;
}

void FocusRing(Context& gtx, RectF box) {
  const float gap = float(gtx.Dp(2)), w = float(std::max(1, gtx.Dp(2)));
  const RectF o{box.x0 - gap - w, box.y0 - gap - w, box.x1 + gap + w, box.y1 + gap + w};
  Ops& ops = *gtx.Ops;
  // The top and bottom strips take the corners and the side strips fit between them, so no part is
  // painted twice.
  Fill(ops, {o.x0, o.y0, o.x1, o.y0 + w}, FocusRingColor);
  Fill(ops, {o.x0, o.y1 - w, o.x1, o.y1}, FocusRingColor);
  Fill(ops, {o.x0, o.y0 + w, o.x0 + w, o.y1 - w}, FocusRingColor);
  Fill(ops, {o.x1 - w, o.y0 + w, o.x1, o.y1 - w}, FocusRingColor);
}

Dimensions Button(Context& gtx, Clickable& state, const ButtonStyle& style) {
  Ops& ops = *gtx.Ops;
  const std::size_t start = ops.Mark();
  // The label, measured first: it sets the button's size.
  Context k = gtx.With({{0, 0}, gtx.Constraints.Max});
  Dimensions inner = style.inset.Layout(
      k, [&](Context& c) { return Label(c, {.sizeSp = style.textSizeSp, .color = style.color}, style.text); });
  const std::size_t labelEnd = ops.Mark();
  const Size size = gtx.Constraints.Constrain(
      {std::max(inner.size.x, gtx.Constraints.Min.x), std::max(inner.size.y, gtx.Constraints.Min.y)});
  const RectF box{0, 0, float(size.x), float(size.y)};
  const float radius = float(gtx.Dp(style.cornerRadiusDp));

  Color fill = style.background;
  if (style.disabled)
    fill = Disabled(fill);
  else if (state.hovered || state.focused)
    fill = Hovered(fill);
  Fill(ops, box, fill, radius);
  if (state.focused && !style.disabled) FocusRing(gtx, box);

  // Ripples, each clipped to the rounded shape.
  bool animating = false;
  const float longer = float(std::max(size.x, size.y));
  // Faded presses are removed from the caller's state here, which lets the animation requests
  // below come to an end.
  std::erase_if(state.presses, [&](const Press& p) { return !Ripple(p, gtx.Now, longer).visible; });
  for (const Press& p : state.presses) {
    RippleShape r = Ripple(p, gtx.Now, longer);
    // Set before the skips below: a press at its very first instant has diameter 0 and draws
    // nothing, yet needs the next frame to grow.
    animating = true;
    if (r.diameter <= 0 || r.alpha <= 0) continue;
    Poly poly = ClipConvex(Circle(p.x, p.y, r.diameter / 2), RoundedRect(box, radius));
    if (poly.size() < 3) continue;
    Op op{.kind = OpKind::Polygon, .color = WithAlpha(RippleColor, std::uint8_t(std::lround(r.alpha * 255)))};
    for (auto [x, y] : poly) {
      op.points.push_back(x);
      op.points.push_back(y);
    }
    op.rect = box;
    ops.Add(std::move(op));
  }
  if (animating) gtx.RequestAnimationFrame();

  // A disabled button registers no click target, though ripples already running still play out.
  if (!style.disabled) AddHit(ops, box, HitKind::Click, &state);
  const std::size_t end = ops.Mark();
  // Background, ripples and target first, then the label centred over them.
  const Point labelAt{(size.x - inner.size.x) / 2, (size.y - inner.size.y) / 2};
  ops.Arrange(start, {{labelEnd, end, {0, 0}}, {start, labelEnd, labelAt}});
  return {size};
}

}  // namespace quennick::ui
