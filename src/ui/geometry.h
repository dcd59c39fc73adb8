/*
 * Small value types that layout and drawing pass around: whole-pixel points that double as sizes,
 * float rectangles, and the bounds a widget is given with the dimensions it hands back.
 */
#pragma once
// Sizes and positions in device pixels. Layout works in whole pixels; drawing in floats.
#include <algorithm>
#include <climits>

namespace quennick::ui {

struct Point {
  int x = 0, y = 0;
  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend bool operator==(Point, Point) = default;
};

using Size = Point;

struct RectF {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float W() const { return x1 - x0; }
  float H() const { return y1 - y0; }
  // The left and top edges count as inside, the right and bottom do not, so rectangles that share
  // an edge never both claim a point on it.
  bool Contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  RectF Shift(float dx, float dy) const { return {x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
  // Without overlap the result is inverted: x 0..10 with 20..30 gives x0 = 20, x1 = 10, which
  // Empty() reports.
  RectF Intersect(const RectF& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  friend bool operator==(const RectF&, const RectF&) = default;
};

inline RectF RectAt(Point p, Size s) { return {float(p.x), float(p.y), float(p.x + s.x), float(p.y + s.y)}; }

// The range of sizes a widget may take.
struct Constraints {
  Size Min, Max;

  static Constraints Exact(Size s) { return {s, s}; }
  static Constraints Loose(Size max) { return {{0, 0}, max}; }
  // Min wins over a smaller Max; std::clamp is undefined when its bounds are reversed.
  Size Constrain(Size s) const {
    return {std::clamp(s.x, Min.x, std::max(Min.x, Max.x)), std::clamp(s.y, Min.y, std::max(Min.y, Max.y))};
  }
};

struct Dimensions {
  Size size;
};

}  // namespace quennick::ui
