#include "ui/editor.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ui/label.h"
#include "ui/theme.h"

namespace quennick::ui {
namespace {

ImVec4 Col4(Color c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

ImGuiID IdOf(EditorState* state) {
  ImGui::PushID(state);
  const ImGuiID id = ImGui::GetID("##editor");
  ImGui::PopID();
  return id;
}

// The private-use characters handed out as stand-ins, from the top of the area down.
constexpr unsigned kFirstStandIn = 0xF8FF, kLastStandIn = 0xE000;

bool NeedsStandIn(unsigned c) { return c > 0xFFFF || (c >= kLastStandIn && c <= kFirstStandIn); }

// The text as the 16-bit field can hold it: characters beyond U+FFFF (and private-use ones) as their
// stand-ins, handed out on first sight.
std::string Encode(EditorState& s, const std::string& text) {
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const unsigned char b = static_cast<unsigned char>(*p);
    const int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (end - p < n) {
      out.append(p, end);
      break;
    }
    unsigned c = b;
    if (n == 4) c = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (n == 3) c = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    const std::string bytes(p, std::size_t(n));
    p += n;
    if (!NeedsStandIn(c)) {
      out += bytes;
      continue;
    }
    auto it = std::ranges::find_if(s.standIns, [&](const auto& e) { return e.second == bytes; });
    if (it == s.standIns.end()) {
      const unsigned next = kFirstStandIn - unsigned(s.standIns.size());
      if (next < kLastStandIn) {  // every stand-in taken: the field gets the bytes as they are
        out += bytes;
        continue;
      }
      s.standIns.emplace_back(next, bytes);
      it = s.standIns.end() - 1;
    }
    char buf[5];
    out += ImTextCharToUtf8(buf, it->first);
  }
  return out;
}

// The field's text with every stand-in back as the character it stands for.
std::string Decode(const EditorState& s, const std::string& shown) {
  if (s.standIns.empty()) return shown;
  std::string out;
  for (std::size_t i = 0; i < shown.size();) {
    const unsigned char b = static_cast<unsigned char>(shown[i]);
    if (b == 0xEE || b == 0xEF) {  // U+E000 to U+FFFF
      unsigned c = 0;
      const int n = ImTextCharFromUtf8(&c, shown.data() + i, shown.data() + shown.size());
      auto it = std::ranges::find_if(s.standIns, [&](const auto& e) { return e.first == c; });
      if (n == 3 && it != s.standIns.end()) {
        out += it->second;
        i += 3;
        continue;
      }
    }
    out += shown[i++];
  }
  return out;
}

// Runs ImGui's text field over op.rect; records a change when the text differs afterwards (whatever
// changed it, Escape's revert included) and a submit for Return.
void RunField(const Op& op, const Fonts& fonts, bool visible) {
  auto* state = static_cast<EditorState*>(op.target);
  const EditorStyle& st = state->style;
  const std::string before = state->text;
  ImGui::PushID(state);
  ImGui::PushFont(fonts.For(op.fontPx));
  ImGui::PushStyleColor(ImGuiCol_Text, Col4(st.color));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, Col4(st.hintColor));
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, Col4(st.selectionColor));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, visible ? 1.0f : 0.0f);  // every colour transparent: nothing drawn
  ImGui::SetCursorScreenPos(ImVec2(op.rect.x0, op.rect.y0));
  ImGui::SetNextItemWidth(op.rect.W());
  if (std::exchange(state->wantFocus, false)) ImGui::SetKeyboardFocusHere();
  std::string shown = Encode(*state, state->text);
  const bool submitted =
      ImGui::InputTextWithHint("##editor", st.hint.c_str(), &shown, ImGuiInputTextFlags_EnterReturnsTrue);
  state->text = Decode(*state, shown);
  state->active = ImGui::IsItemActive();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(6);
  ImGui::PopFont();
  ImGui::PopID();
  if (state->text != before) state->events.push_back(EditorEvent::Change);
  if (submitted) state->events.push_back(EditorEvent::Submit);
}

// The frame's new input hidden from ImGui for as long as it lives: no key went down, no button was
// clicked, the pointer did not move, no character was typed. Held keys and buttons stay held.
class InputHidden {
 public:
  InputHidden() : io_(ImGui::GetIO()) {
    keys_ = std::to_array(io_.KeysDownDuration);
    keysPrev_ = std::to_array(io_.KeysDownDurationPrev);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      // Down for a moment already, and no time passes: neither a press nor a repeat.
      if (io_.KeysDownDuration[k] >= 0) io_.KeysDownDuration[k] = io_.KeysDownDurationPrev[k] = kHeld;
    }
    deltaTime_ = io_.DeltaTime;
    io_.DeltaTime = 0;
    mouseDelta_ = io_.MouseDelta;
    io_.MouseDelta = ImVec2(0, 0);
    for (int b = 0; b < 5; ++b) {
      clicked_[b] = io_.MouseClicked[b];
      double_[b] = io_.MouseDoubleClicked[b];
      count_[b] = io_.MouseClickedCount[b];
      io_.MouseClicked[b] = io_.MouseDoubleClicked[b] = false;
      io_.MouseClickedCount[b] = 0;
    }
    chars_.swap(io_.InputQueueCharacters);
  }
  ~InputHidden() {
    std::ranges::copy(keys_, io_.KeysDownDuration);
    std::ranges::copy(keysPrev_, io_.KeysDownDurationPrev);
    io_.DeltaTime = deltaTime_;
    io_.MouseDelta = mouseDelta_;
    for (int b = 0; b < 5; ++b) {
      io_.MouseClicked[b] = clicked_[b];
      io_.MouseDoubleClicked[b] = double_[b];
      io_.MouseClickedCount[b] = count_[b];
    }
    io_.InputQueueCharacters.clear();  // taken already
  }
  InputHidden(const InputHidden&) = delete;
  InputHidden& operator=(const InputHidden&) = delete;

 private:
  static constexpr float kHeld = 1e-6f;
  ImGuiIO& io_;
  std::array<float, 512> keys_{}, keysPrev_{};
  float deltaTime_ = 0;
  ImVec2 mouseDelta_;
  std::array<bool, 5> clicked_{}, double_{};
  std::array<ImU16, 5> count_{};
  ImVector<ImWchar> chars_;
};

}  // namespace

Dimensions Editor(Context& gtx, EditorState& state) {
  const float px = gtx.Sp(state.style.sizeSp);
  const Size size = gtx.Constraints.Constrain({gtx.Constraints.Max.x, int(LineHeight(gtx, px))});
  const RectF r{0, 0, float(size.x), float(size.y)};
  gtx.Ops->Add({.kind = OpKind::Editor, .rect = r, .fontPx = px, .target = &state});
  AddHit(*gtx.Ops, r, HitKind::Editor, &state);
  return {size};
}

void TakeEditorInput(const Ops& last, const Fonts& fonts) {
  const ImGuiIO& io = ImGui::GetIO();
  for (const Op& op : last.All()) {
    if (op.kind != OpKind::Editor) continue;
    auto* state = static_cast<EditorState*>(op.target);
    const bool editing = ImGui::GetActiveID() == IdOf(state);
    const bool pressed = io.MouseDown[0] && op.rect.Contains(io.MousePos.x, io.MousePos.y);
    if (!editing && !pressed) continue;
    RunField(op, fonts, false);
    state->inputTaken = true;
  }
}

void DrawEditor(const Op& op, const Fonts& fonts) {
  auto* state = static_cast<EditorState*>(op.target);
  if (std::exchange(state->wantBlur, false) && ImGui::GetActiveID() == IdOf(state)) ImGui::ClearActiveID();
  if (state->replaced) {
    // A text set from outside replaces whatever the user was typing.
    if (ImGui::GetActiveID() == IdOf(state)) ImGui::ClearActiveID();
    state->replaced = false;
  }
  if (state->inputTaken) {
    state->inputTaken = false;
    const InputHidden hidden;
    RunField(op, fonts, true);
  } else {
    RunField(op, fonts, true);
  }
}

}  // namespace quennick::ui
