#pragma once
// The layout context of one frame: the constraints for the widget being laid out, the units, the
// frame's time, and where drawing goes.
#include <cmath>
#include <functional>

#include "ui/geometry.h"
#include "ui/ops.h"

namespace quennick::ui {

class Fonts;

struct Context {
  ui::Constraints Constraints;
  float PxPerDp = 1;
  float PxPerSp = 1;
  double Now = 0;  // seconds
  ui::Ops* Ops = nullptr;
  const ui::Fonts* Fonts = nullptr;
  // The first frame of the screen being laid out: the page puts the keyboard focus on its forward
  // button where that is enabled, otherwise on the first control that needs input.
  bool Appeared = false;
  // Asks for another frame soon: used by animations while they are visible.
  std::function<void()> Animate;

  int Dp(float v) const { return int(std::lround(v * PxPerDp)); }
  float Sp(float v) const { return v * PxPerSp; }

  // A copy with other constraints, for laying out a child.
  Context With(ui::Constraints c) const {
    Context k = *this;
    k.Constraints = c;
    return k;
  }
  void RequestAnimationFrame() const {
    if (Animate) Animate();
  }
};

}  // namespace quennick::ui
