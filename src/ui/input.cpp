#include "ui/input.h"

#include "ui/editor.h"
#include "ui/list.h"

namespace quennick::ui {

namespace {
// One notch of the wheel moves the content by this many pixels.
constexpr float WheelStep = 48;
}  // namespace

bool Input::SetTargets(std::vector<Op> hits) {
  hits_ = std::move(hits);
  const Clickable* before = focused_;
  // Focus stays only on a clickable that is still on screen.
  if (focused_) {
    bool present = false;
    for (const Op& h : hits_) present = present || (h.hit == HitKind::Click && h.target == focused_);
    if (!present) SetFocus(nullptr);
  }
  // One focus at a time: a text field that took the keyboard (clicked, or given it by the page) took
  // it from every control, unless an open list holds the keys (the field gives them back below).
  if (focused_ && !focused_->holdsKeys) {
    for (const Op& h : hits_) {
      if (h.hit == HitKind::Editor && static_cast<EditorState*>(h.target)->active) {
        SetFocus(nullptr);
        break;
      }
    }
  }
  for (const Op& h : hits_) {
    auto* c = h.hit == HitKind::Click ? static_cast<Clickable*>(h.target) : nullptr;
    if (c && c->wantFocus) {
      c->wantFocus = false;
      SetFocus(c);
      BlurEditors();  // the text field gives the keyboard up to it
    }
  }
  // An open list keeps the keyboard: a text field clicked meanwhile gives it back.
  if (focused_ && focused_->holdsKeys) BlurEditors();
  const bool hoverMoved = UpdateHover();
  return hoverMoved || focused_ != before;
}

const Op* Input::TopAt(float x, float y) const {
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
    if (it->rect.Contains(x, y)) return &*it;
  }
  return nullptr;
}

bool Input::EditorAt(float x, float y) const {
  const Op* top = TopAt(x, y);
  return top && top->hit == HitKind::Editor;
}

bool Input::UpdateHover() {
  Clickable* now = nullptr;
  ListState* list = nullptr;
  if (inside_) {
    if (const Op* top = TopAt(px_, py_)) {
      if (top->hit == HitKind::Click) now = static_cast<Clickable*>(top->target);
      if (top->hit == HitKind::Drag) list = static_cast<ListState*>(top->target);
    }
  }
  const bool changed = hovered_ != now || hoverList_ != list;
  if (hovered_ != now) {
    if (hovered_) hovered_->hovered = false;
    hovered_ = now;
  }
  if (hovered_) hovered_->hovered = true;
  if (hoverList_ != list) {
    if (hoverList_) hoverList_->thumbHovered = false;
    hoverList_ = list;
  }
  if (hoverList_) hoverList_->thumbHovered = true;
  return changed;
}

void Input::PointerMove(float x, float y, double now) {
  (void)now;
  if (dragging_) {
    dragging_->DragBy(y - dragLastY_);
    dragLastY_ = y;
  }
  px_ = x;
  py_ = y;
  inside_ = true;
  UpdateHover();
}

void Input::PointerLeft() {
  inside_ = false;
  UpdateHover();
}

void Input::PointerDown(float x, float y, double now) {
  PointerMove(x, y, now);
  const Op* top = TopAt(x, y);
  if (!top) return;
  if (top->hit == HitKind::Click) {
    auto* c = static_cast<Clickable*>(top->target);
    // A target that takes the keys (the port list) takes the focus when pressed, as a desktop list
    // does: the keys that follow a click that opens it move in it, never press another button.
    if (c->takesKeys && c != focused_) {
      SetFocus(c);
      BlurEditors();
    }
    pressed_ = c;
    c->pressed = true;
    c->presses.push_back({x - top->rect.x0, y - top->rect.y0, now, -1});
  } else if (top->hit == HitKind::Drag) {
    dragging_ = static_cast<ListState*>(top->target);
    dragLastY_ = y;
  } else if (top->hit == HitKind::Editor) {
    editorDrag_ = true;
    // The press makes the field the one being edited: the focus leaves the control that had it at
    // once, so no frame shows two (an open list keeps the keys, and the field gives them back).
    if (focused_ && !focused_->holdsKeys) SetFocus(nullptr);
  }
}

void Input::PointerUp(float x, float y, double now) {
  PointerMove(x, y, now);
  dragging_ = nullptr;
  editorDrag_ = false;
  if (!pressed_) return;
  Clickable* c = pressed_;
  pressed_ = nullptr;
  c->pressed = false;
  for (Press& p : c->presses) {
    if (p.release < 0) p.release = now;
  }
  // A click is a press and a release over the same target.
  const Op* top = TopAt(x, y);
  if (top && top->hit == HitKind::Click && top->target == c) ++c->clicks;
}

void Input::Wheel(float x, float y, float dy) {
  // The topmost list under the pointer scrolls; anything drawn over it (a dropdown list) stops the
  // wheel from reaching what lies beneath.
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
    if (!it->rect.Contains(x, y)) continue;
    if (it->hit == HitKind::Scroll || it->hit == HitKind::Drag) {
      static_cast<ListState*>(it->target)->ScrollBy(-dy * WheelStep);
      return;
    }
    if (it->hit == HitKind::Block) return;
  }
}

void Input::BlurEditors() {
  for (const Op& e : hits_) {
    if (e.hit == HitKind::Editor && static_cast<EditorState*>(e.target)->active)
      static_cast<EditorState*>(e.target)->wantBlur = true;
  }
}

void Input::SetFocus(Clickable* c) {
  if (focused_) focused_->focused = false;
  focused_ = c;
  if (focused_) focused_->focused = true;
}

bool Input::KeyDown(Key k) {
  if (focused_ && focused_->holdsKeys) {  // an open list: every key is its own, Tab included
    focused_->keys.push_back(k);
    return true;
  }
  if (k == Key::Tab || k == Key::ShiftTab) {
    // Every button and text field in drawing order (reading order on these screens); the rows of an
    // open list are reached with the arrow keys instead.
    struct Stop {
      Clickable* button = nullptr;
      EditorState* editor = nullptr;
    };
    std::vector<Stop> order;
    int at = -1;
    for (const Op& h : hits_) {
      if (h.deferred || (h.hit != HitKind::Click && h.hit != HitKind::Editor)) continue;
      Stop s;
      if (h.hit == HitKind::Click)
        s.button = static_cast<Clickable*>(h.target);
      else
        s.editor = static_cast<EditorState*>(h.target);
      bool seen = false;
      for (const Stop& o : order) seen = seen || (o.button == s.button && o.editor == s.editor);
      if (seen) continue;
      if ((s.button && s.button == focused_) || (s.editor && s.editor->active)) at = int(order.size());
      order.push_back(s);
    }
    if (order.empty()) return false;
    const int n = int(order.size());
    const int next = k == Key::Tab ? (at + 1) % n : (at <= 0 ? n - 1 : at - 1);
    for (const Stop& o : order) {
      if (o.editor && o.editor->active) o.editor->wantBlur = true;
    }
    if (order[std::size_t(next)].button) {
      SetFocus(order[std::size_t(next)].button);
    } else {
      SetFocus(nullptr);
      order[std::size_t(next)].editor->wantFocus = true;
      order[std::size_t(next)].editor->wantBlur = false;
    }
    return true;
  }
  if (!focused_) return false;
  if (focused_->takesKeys) {
    focused_->keys.push_back(k);
    return true;
  }
  if (k != Key::Return && k != Key::Space) return false;
  ++focused_->clicks;  // Return and Space press the focused button
  return true;
}

bool Input::TypeText(const std::string& text) {
  if (!focused_ || !focused_->takesKeys) return false;
  focused_->typed += text;
  return true;
}

}  // namespace quennick::ui
