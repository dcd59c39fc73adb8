#pragma once
// Where the window opens: its content's size and place in the work area (the screen less the desktop's
// panels), and whether it asks to be maximised. Arithmetic alone, apart from the window system.
#include <optional>

namespace quennick::ui {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// What the desktop draws around the content (title bar, borders), in the window's units.
struct Frame {
  int top = 0, left = 0, bottom = 0, right = 0;
};

struct WindowFit {
  Rect content;            // the content's size, and where `placed`, its place
  bool placed = false;     // false: the window system places it
  bool maximised = false;  // frame and content do not fit the work area: the window opens maximised
};

// The content of `wantW` × `wantH` with `frame` around it, on `work` (nothing when the work area is not
// known). Where frame and content fit, the size wanted, placed by the window system. Where they do not,
// maximised, so the desktop fits frame and content to the work area; and in case it does not (no
// window manager, or one that leaves maximising to nobody), the content no larger than the work area
// less the frame, its frame centred there.
WindowFit FitWindow(int wantW, int wantH, Frame frame, std::optional<Rect> work);

}  // namespace quennick::ui
