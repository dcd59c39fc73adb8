/*
 * Records drawing operations and moves them after the fact. Coordinates are changed in place, so
 * the shifts of nested layouts add up.
 */
#include "ui/ops.h"

namespace quennick::ui {

void Ops::Shift(std::size_t from, std::size_t to, Point d) {
  if (d.x == 0 && d.y == 0) return;
  const float dx = float(d.x), dy = float(d.y);
  for (std::size_t i = from; i < to; ++i) {
    Op& op = ops_[i];
    op.rect = op.rect.Shift(dx, dy);
    // Points are x, y pairs; the bound also keeps an empty list from being read.
    for (std::size_t k = 0; k + 1 < op.points.size(); k += 2) {
      op.points[k] += dx;
      op.points[k + 1] += dy;
    }
  }
}

// The operations go through a separate buffer because a range may land where another has not been
// read yet. An operation in no range is dropped by the resize, and one in two ranges would be
// moved from twice.
void Ops::Arrange(std::size_t start, const std::vector<Placed>& inOrder) {
  std::vector<Op> out;
  out.reserve(ops_.size() - start);
  for (const Placed& p : inOrder) {
    Shift(p.begin, p.end, p.offset);
    for (std::size_t i = p.begin; i < p.end; ++i) out.push_back(std::move(ops_[i]));
  }
  ops_.resize(start);
  for (Op& op : out) ops_.push_back(std::move(op));
}

void Fill(Ops& ops, RectF r, Color c, float rounding) {
  ops.Add({.kind = OpKind::Fill, .rect = r, .color = c, .rounding = rounding});
}

void ClipPush(Ops& ops, RectF r) { ops.Add({.kind = OpKind::ClipPush, .rect = r}); }
void ClipPop(Ops& ops) { ops.Add({.kind = OpKind::ClipPop}); }

void AddHit(Ops& ops, RectF r, HitKind kind, void* target) {
  ops.Add({.kind = OpKind::Hit, .rect = r, .hit = kind, .target = target});
}

}  // namespace quennick::ui
