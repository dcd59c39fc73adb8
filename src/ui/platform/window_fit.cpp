/*
 * Measures the wanted size against the work area less the frame, and shrinks, centres and
 * maximises only when either dimension is too large.
 */
#include "ui/platform/window_fit.h"

#include <algorithm>

namespace quennick::ui {

WindowFit FitWindow(int wantW, int wantH, Frame frame, std::optional<Rect> work) {
  WindowFit fit;
  fit.content = {0, 0, wantW, wantH};
  if (!work || work->w <= 0 || work->h <= 0) return fit;
  const int roomW = work->w - frame.left - frame.right, roomH = work->h - frame.top - frame.bottom;
  if (wantW <= roomW && wantH <= roomH) return fit;
  fit.maximised = true;
  fit.placed = true;
  // A frame as large as the work area leaves no room, or negative room; the size still stays at
  // least 1.
  fit.content.w = std::max(1, std::min(wantW, roomW));
  fit.content.h = std::max(1, std::min(wantH, roomH));
  // Width 800 in a room of 1000 starts 100 past the left border; negative room gives offset 0.
  fit.content.x = work->x + frame.left + std::max(0, roomW - fit.content.w) / 2;
  fit.content.y = work->y + frame.top + std::max(0, roomH - fit.content.h) / 2;
  return fit;
}

}  // namespace quennick::ui
