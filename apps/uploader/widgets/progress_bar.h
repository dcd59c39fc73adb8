#pragma once
// The horizontal progress display: a flat track that fills from the left with the fraction done, and
// the percentage under its right end.
#include "ui/context.h"
#include "ui/theme.h"

namespace quennick::widgets {

struct ProgressBar {
  float Progress = 0;  // fraction done, meant to lie in 0 to 1; the owner sets it before each layout
  float Height = 0;    // dp; 0 until the first layout sets the default

  // The full width the constraints allow; the bar's height plus the percentage line under it.
  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th);
};

}  // namespace quennick::widgets
