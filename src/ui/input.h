#pragma once
// Pointer and keyboard input. Events are routed to the pointer targets that the previous frame drew
// (the topmost one under the pointer wins) and registered in their widgets' state; each widget takes
// what was registered when it is next laid out.
#include <string>
#include <vector>

#include "ui/geometry.h"
#include "ui/ops.h"

namespace quennick::ui {

enum class Key { Tab, ShiftTab, Return, Space, Up, Down, Home, End, Escape };

// One press of a clickable, remembered for its ripple.
struct Press {
  float x = 0, y = 0;   // where, relative to the clickable's top-left corner
  double start = 0;     // when it began, seconds
  double release = -1;  // when it ended; -1 while still held
};

// The click state of a clickable area: a button, a dropdown trigger, an option row.
struct Clickable {
  int clicks = 0;  // clicks registered since the owner last looked
  bool hovered = false;
  bool pressed = false;
  bool focused = false;
  std::vector<Press> presses;
  // Focus this target as soon as a frame draws it (a screen that appears focuses its forward button).
  bool wantFocus = false;
  // A target that takes the keys itself (the port list): while it has the focus, every key and typed
  // character waits here for its owner instead of clicking it.
  bool takesKeys = false;
  // An open list: while it has the focus, Tab and Shift+Tab go to it too, and no text field keeps the
  // keyboard, so nothing else on the page takes a key until the list closes.
  bool holdsKeys = false;
  std::vector<Key> keys;
  std::string typed;

  // True when at least one click was registered since the last call; takes them all.
  bool Clicked() {
    const bool any = clicks > 0;
    clicks = 0;
    return any;
  }
};

struct ListState;

class Input {
 public:
  // The pointer targets of the frame just drawn, topmost last; they receive the events until the
  // next frame is drawn. Hover states follow at once. Returns true when that moved the focus or the
  // hover, so the frame just drawn no longer shows them and another must follow.
  bool SetTargets(std::vector<Op> hits);

  void PointerMove(float x, float y, double now);
  void PointerDown(float x, float y, double now);
  void PointerUp(float x, float y, double now);
  // dy > 0 scrolls the content up (towards its start), as the wheel turned away from the user.
  void Wheel(float x, float y, float dy);
  // Keys for the focused target (Tab and Shift+Tab move the focus in drawing order); returns true when
  // a target used it.
  bool KeyDown(Key k);
  // Characters typed while no text field takes them; true when the focused target took them.
  bool TypeText(const std::string& text);
  // Whether the focused target takes typed characters itself.
  bool FocusTakesText() const { return focused_ && focused_->takesKeys; }

  // The kind of target under the pointer now (Block when none).
  const Op* TopAt(float x, float y) const;
  // Whether the editor's own area is the topmost target at (x, y).
  bool EditorAt(float x, float y) const;
  // Whether the text editor sees the pointer now: where the editor is the topmost target, and
  // anywhere, inside the window or out, while a press that began on it is held (a selection drag).
  bool PointerForEditor() const { return editorDrag_ || (inside_ && EditorAt(px_, py_)); }
  float PointerX() const { return px_; }
  float PointerY() const { return py_; }
  bool PointerInside() const { return inside_; }
  void PointerLeft();

 private:
  bool UpdateHover();  // true when the hovered target changed
  void SetFocus(Clickable* c);
  // Every text field being edited gives the keyboard up when next drawn.
  void BlurEditors();

  std::vector<Op> hits_;
  float px_ = -1, py_ = -1;
  bool inside_ = false;
  Clickable* hovered_ = nullptr;
  Clickable* pressed_ = nullptr;
  ListState* dragging_ = nullptr;
  float dragLastY_ = 0;
  Clickable* focused_ = nullptr;
  ListState* hoverList_ = nullptr;
  bool editorDrag_ = false;
};

}  // namespace quennick::ui
