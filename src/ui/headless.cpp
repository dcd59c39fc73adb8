/*
 * Runs a FrameDriver on a clock that advances only by the time each frame is given. Pointer events
 * and keys go straight to the driver's Input, while typed text and Enter go through ImGui's IO.
 * Pointer events find their targets in the last frame, so a frame has to be drawn before a click
 * can hit anything. The queries scan the operations which that frame left behind.
 */
#include "ui/headless.h"

#include <imgui.h>

#include <cmath>

namespace quennick::ui {
namespace {
constexpr int EnterKey = 13;  // the key index the harness maps ImGui's Enter to
}

Headless::Headless(Size sizeDp, float scale) : scale_(scale) {
  driver_.Init(scale);
  // GetIO needs the context that Init makes.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = EnterKey;
  io.KeyMap[ImGuiKey_Backspace] = 8;
  Resize(sizeDp);
}

void Headless::Resize(Size sizeDp) {
  windowPx_ = {int(std::lround(sizeDp.x * scale_)), int(std::lround(sizeDp.y * scale_))};
}

void Headless::Frame(const LayoutFn& layout, double dt) {
  now_ += dt;
  ImGui::SetCurrentContext(driver_.Imgui());
  ImGuiIO& io = ImGui::GetIO();
  // Enter is down for one frame and up in the next. PressEnter before two successive frames
  // therefore looks like one long hold.
  io.KeysDown[EnterKey] = enterNext_;
  enterNext_ = false;
  driver_.Frame(windowPx_, now_, layout, &moreWanted_);
}

void Headless::Move(float x, float y) { driver_.In().PointerMove(x, y, now_); }

// Both calls are needed: Input serves the clickables and lists, MouseButton the text editor.
void Headless::Press(float x, float y) {
  driver_.In().PointerDown(x, y, now_);
  driver_.MouseButton(true);
}

void Headless::Release(float x, float y) {
  driver_.In().PointerUp(x, y, now_);
  driver_.MouseButton(false);
}

void Headless::Click(float x, float y) {
  Press(x, y);
  Release(x, y);
}

void Headless::Wheel(float x, float y, float notches) {
  Move(x, y);
  driver_.In().Wheel(x, y, notches);
}

void Headless::Key(ui::Key k) { driver_.In().KeyDown(k); }

void Headless::Type(std::string_view text) {
  ImGui::SetCurrentContext(driver_.Imgui());
  // A string_view need not end in a null character, so the text is copied into a string first.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
}

void Headless::PressEnter() { enterNext_ = true; }

// Each wrapped line is an operation of its own, so a label that broke in two is not found by its
// whole text.
std::optional<RectF> Headless::FindText(std::string_view text) const {
  for (const Op& op : Ops()) {
    if (op.kind == OpKind::Text && op.text == text) return op.rect;
  }
  return std::nullopt;
}

std::vector<std::string> Headless::Texts() const {
  std::vector<std::string> out;
  for (const Op& op : Ops()) {
    if (op.kind == OpKind::Text) out.push_back(op.text);
  }
  return out;
}

std::optional<Op> Headless::TopFillAt(float x, float y) const {
  // Each later match replaces the earlier one, so the last one drawn remains.
  std::optional<Op> top;
  // Ordinary operations first, then the deferred ones, as they are drawn.
  for (bool deferred : {false, true}) {
    for (const Op& op : Ops()) {
      if (op.deferred == deferred && op.kind == OpKind::Fill && op.rect.Contains(x, y)) top = op;
    }
  }
  return top;
}

std::optional<Color> Headless::TextColor(std::string_view text) const {
  for (const Op& op : Ops()) {
    if (op.kind == OpKind::Text && op.text == text) return op.color;
  }
  return std::nullopt;
}

}  // namespace quennick::ui
