/*
 * Containers that measure their children, then place them. Each child draws from its own origin
 * into the shared operations list; the container marks the list before and after, and afterwards
 * moves the recorded stretch to its place. Constraints go down through LayoutWith and dimensions
 * come back up. Flex and Stack measure in two passes, since some children can only be sized once
 * the others are known, and then arrange the drawing in listed order.
 */
#include "ui/layout.h"

#include <algorithm>

namespace quennick::ui {
namespace {

// Main runs along the axis and Cross over it; Make is their inverse, so Flex needs no separate
// code for rows and columns.
int Main(Size s, Axis a) { return a == Axis::Horizontal ? s.x : s.y; }
int Cross(Size s, Axis a) { return a == Axis::Horizontal ? s.y : s.x; }
Size Make(int main, int cross, Axis a) { return a == Axis::Horizontal ? Size{main, cross} : Size{cross, main}; }

}  // namespace

Dimensions LayoutWith(Context& gtx, Constraints c, const Widget& w) {
  Context k = gtx.With(c);
  return w(k);
}

Dimensions Flex::Layout(Context& gtx, const std::vector<FlexChild>& children) const {
  Ops& ops = *gtx.Ops;
  const std::size_t start = ops.Mark();
  const Constraints cs = gtx.Constraints;
  const int mainMax = Main(cs.Max, axis);
  const int mainMin = Main(cs.Min, axis);
  const int crossMax = Cross(cs.Max, axis);
  const int crossMin = Cross(cs.Min, axis);

  struct Laid {
    std::size_t begin = 0, end = 0;
    Size size;
  };
  std::vector<Laid> laid(children.size());
  int used = 0;
  float totalWeight = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const FlexChild& c = children[i];
    if (c.flexed) {
      totalWeight += c.weight;
      continue;
    }
    // Rigid children are served in order, each offered what the earlier ones left: with 100 pixels
    // and a first child of 70, the second may take 30.
    const int left = std::max(0, mainMax - used);
    Constraints cc{Make(0, 0, axis), Make(left, crossMax, axis)};
    laid[i].begin = ops.Mark();
    Dimensions d = LayoutWith(gtx, cc, c.widget);
    laid[i].end = ops.Mark();
    laid[i].size = d.size;
    used += Main(d.size, axis);
  }
  const int rest = std::max(0, mainMax - used);
  int flexUsed = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const FlexChild& c = children[i];
    if (!c.flexed) continue;
    // Shares round down: 100 pixels over three equal weights give 33 each, and the odd pixel stays
    // unused.
    int share = totalWeight > 0 ? int(float(rest) * c.weight / totalWeight) : 0;
    // Keeps float rounding from handing out more than the rest.
    share = std::min(share, rest - flexUsed);
    // Minimum and maximum are both the share along the main axis, so the child is asked to fill it
    // exactly. A child that returns less does not enlarge the shares of the others.
    Constraints cc{Make(share, 0, axis), Make(share, crossMax, axis)};
    laid[i].begin = ops.Mark();
    Dimensions d = LayoutWith(gtx, cc, c.widget);
    laid[i].end = ops.Mark();
    laid[i].size = d.size;
    flexUsed += share;
    used += Main(d.size, axis);
  }

  int crossSize = crossMin;
  for (const Laid& l : laid) crossSize = std::max(crossSize, Cross(l.size, axis));
  crossSize = std::min(crossSize, std::max(crossMin, crossMax));
  const int mainSize = std::max(mainMin, std::min(used, std::max(mainMin, mainMax)));
  // Above zero only when the minimum size exceeds what the children use; otherwise the container
  // shrinks to them and the spacing has no effect.
  const int space = std::max(0, mainSize - used);

  int pos = 0;
  int gap = 0;
  if (spacing == Spacing::Start) pos = space;
  // Whole-pixel gaps: 10 spare pixels among four children give three gaps of 3, and 1 pixel
  // remains after the last.
  if (spacing == Spacing::SpaceBetween && children.size() > 1) gap = space / int(children.size() - 1);
  std::vector<Ops::Placed> placed;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Laid& l = laid[i];
    int cross = 0;
    const int free = crossSize - Cross(l.size, axis);
    if (alignment == Alignment::Middle) cross = free / 2;
    if (alignment == Alignment::End) cross = free;
    placed.push_back({l.begin, l.end, Make(pos, cross, axis)});
    pos += Main(l.size, axis) + gap;
  }
  // Rigid children were recorded before flexed ones; this puts every child's drawing in listed order.
  ops.Arrange(start, placed);
  return {Make(mainSize, crossSize, axis)};
}

Dimensions Inset::Layout(Context& gtx, const Widget& w) const {
  const int t = gtx.Dp(top), r = gtx.Dp(right), b = gtx.Dp(bottom), l = gtx.Dp(left);
  Constraints cs = gtx.Constraints;
  Constraints inner;
  inner.Max = {std::max(0, cs.Max.x - l - r), std::max(0, cs.Max.y - t - b)};
  // The minimum shrinks with the insets so that a child made to fill still fills: a minimum of 50
  // with 10 on both sides becomes 30. It stays between 0 and the inner maximum.
  inner.Min = {std::clamp(cs.Min.x - l - r, 0, inner.Max.x), std::clamp(cs.Min.y - t - b, 0, inner.Max.y)};
  const std::size_t start = gtx.Ops->Mark();
  Dimensions d = LayoutWith(gtx, inner, w);
  gtx.Ops->Shift(start, {l, t});
  return {cs.Constrain({d.size.x + l + r, d.size.y + t + b})};
}

Dimensions Spacer(Context& gtx, float widthDp, float heightDp) {
  return {gtx.Constraints.Constrain({gtx.Dp(widthDp), gtx.Dp(heightDp)})};
}

// Layers that are not expanded set the size, starting from the minimum; expanded ones are laid out
// after them with that size as their minimum, wherever they are listed.
Dimensions Stack(Context& gtx, const std::vector<StackChild>& layers) {
  Ops& ops = *gtx.Ops;
  const std::size_t start = ops.Mark();
  const Constraints cs = gtx.Constraints;
  std::vector<Ops::Placed> placed(layers.size());
  Size size = cs.Min;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].expanded) continue;
    placed[i].begin = ops.Mark();
    Dimensions d = LayoutWith(gtx, {{0, 0}, cs.Max}, layers[i].widget);
    placed[i].end = ops.Mark();
    size.x = std::max(size.x, d.size.x);
    size.y = std::max(size.y, d.size.y);
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!layers[i].expanded) continue;
    placed[i].begin = ops.Mark();
    // The returned dimensions are dropped: an expanded layer cannot enlarge the stack.
    LayoutWith(gtx, {size, {std::max(size.x, cs.Max.x), std::max(size.y, cs.Max.y)}}, layers[i].widget);
    placed[i].end = ops.Mark();
  }
  // Restores listed order, so an expanded background listed first is drawn beneath the content it
  // was measured from.
  ops.Arrange(start, placed);
  return {size};
}

Dimensions CenterH(Context& gtx, const Widget& w) {
  const Constraints cs = gtx.Constraints;
  const std::size_t start = gtx.Ops->Mark();
  Dimensions d = LayoutWith(gtx, {{0, 0}, cs.Max}, w);
  // Takes the full width but only the child's height. In 100 pixels, a child 41 wide is moved
  // right by 29.
  const int width = std::max(cs.Min.x, cs.Max.x);
  gtx.Ops->Shift(start, {(width - d.size.x) / 2, 0});
  return {cs.Constrain({width, d.size.y})};
}

Dimensions Center(Context& gtx, const Widget& w) {
  const Constraints cs = gtx.Constraints;
  const std::size_t start = gtx.Ops->Mark();
  Dimensions d = LayoutWith(gtx, {{0, 0}, cs.Max}, w);
  // The box is the whole maximum both ways, whatever the child's size, so as a rigid Flex child it
  // leaves nothing for those measured after it.
  const Size box = cs.Max;
  gtx.Ops->Shift(start, {(box.x - d.size.x) / 2, (box.y - d.size.y) / 2});
  return {box};
}

}  // namespace quennick::ui
