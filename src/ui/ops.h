#pragma once
// The list of drawing operations that a frame is made of. Widgets append to it; a parent that must
// measure its children before placing them records each child's range and shifts it afterwards.
// Operations marked deferred are drawn after all others, on top, and take pointer input first.
#include <cstddef>
#include <string>
#include <vector>

#include "ui/color.h"
#include "ui/geometry.h"

namespace quennick::ui {

struct Image;
struct Clickable;
struct ListState;
struct EditorState;

enum class OpKind {
  Fill,      // rect filled with color, corners rounded by `rounding`
  Polygon,   // convex polygon `points` filled with color
  Text,      // one line of `text` at rect's top-left, font of `fontPx` pixels
  Image,     // `image` stretched over rect, the part inside `uv` of the picture
  ClipPush,  // clip everything until the matching ClipPop to rect (within the enclosing clip)
  ClipPop,
  Hit,     // a pointer target for the next frame's input
  Editor,  // the single-line text editor `editor` in rect
};

enum class HitKind {
  Click,   // target is a Clickable
  Scroll,  // target is a ListState: wheel events
  Drag,    // target is a ListState: its scroll indicator
  Editor,  // target is an EditorState
  Block,   // takes pointer input and does nothing with it
};

struct Op {
  OpKind kind = OpKind::Fill;
  bool deferred = false;
  RectF rect;
  Color color;
  float rounding = 0;
  std::vector<float> points;  // x0 y0 x1 y1 ... for Polygon
  std::string text;
  float fontPx = 0;
  const Image* image = nullptr;
  RectF uv{0, 0, 1, 1};
  HitKind hit = HitKind::Block;
  void* target = nullptr;
};

class Ops {
 public:
  void Reset() {
    ops_.clear();
    deferDepth_ = 0;
  }
  std::size_t Mark() const { return ops_.size(); }
  Op& Add(Op op) {
    op.deferred = op.deferred || deferDepth_ > 0;
    ops_.push_back(std::move(op));
    return ops_.back();
  }
  // Moves every operation from `from` to the end by (dx, dy).
  void Shift(std::size_t from, Point d) { Shift(from, ops_.size(), d); }
  void Shift(std::size_t from, std::size_t to, Point d);
  // Rearranges the operations from `start` on so that the given ranges, each moved by its offset,
  // follow one another in the given order. The ranges cover [start, end) exactly, in any order.
  struct Placed {
    std::size_t begin, end;
    Point offset;
  };
  void Arrange(std::size_t start, const std::vector<Placed>& inOrder);

  void PushDeferred() { ++deferDepth_; }
  void PopDeferred() { --deferDepth_; }

  const std::vector<Op>& All() const { return ops_; }

 private:
  std::vector<Op> ops_;
  int deferDepth_ = 0;
};

// Convenience recorders.
void Fill(Ops& ops, RectF r, Color c, float rounding = 0);
void ClipPush(Ops& ops, RectF r);
void ClipPop(Ops& ops);
void AddHit(Ops& ops, RectF r, HitKind kind, void* target);

}  // namespace quennick::ui
