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
constexpr unsigned FirstStandIn = 0xF8FF, LastStandIn = 0xE000;

bool NeedsStandIn(unsigned c) { return c > 0xFFFF || (c >= LastStandIn && c <= FirstStandIn); }

// The length of the well-formed UTF-8 sequence at p (at most `left` bytes), and its character; 0 when
// the byte at p begins none (a Latin-1 "é", a sequence cut short, an overlong form, a surrogate).
int Utf8At(const char* p, std::ptrdiff_t left, unsigned& c) {
  const auto at = [&](int i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char b = at(0);
  if (b < 0x80) {
    c = b;
    return 1;
  }
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF)
    n = 2;
  else if (b >= 0xE0 && b <= 0xEF)
    n = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
  else if (b >= 0xF0 && b <= 0xF4)
    n = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
  if (n == 0 || left < n || at(1) < lo || at(1) > hi) return 0;
  for (int i = 2; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  c = n == 2 ? b & 0x1Fu : n == 3 ? b & 0x0Fu : b & 0x07u;
  for (int i = 1; i < n; ++i) c = (c << 6) | (at(i) & 0x3Fu);
  return n;
}

// The stand-in for `bytes`, handed out on first sight; 0 when every stand-in is taken.
unsigned StandInFor(EditorState& s, const std::string& bytes) {
  auto it = std::ranges::find_if(s.standIns, [&](const auto& e) { return e.second == bytes; });
  if (it != s.standIns.end()) return it->first;
  const unsigned next = FirstStandIn - unsigned(s.standIns.size());
  if (next < LastStandIn) return 0;
  s.standIns.emplace_back(next, bytes);
  return next;
}

// The text as the 16-bit field can hold it: characters beyond U+FFFF, private-use characters and
// every byte that begins no UTF-8 character (a name from an old archive in Latin-1) as stand-ins.
std::string Encode(EditorState& s, const std::string& text) {
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned c = 0;
    const int n = Utf8At(p, end - p, c);
    const std::string bytes(p, std::size_t(std::max(n, 1)));
    p += bytes.size();
    if (n > 0 && !NeedsStandIn(c)) {
      out += bytes;
      continue;
    }
    const unsigned standIn = StandInFor(s, bytes);
    if (standIn == 0) {  // every stand-in taken: the field gets the bytes as they are
      out += bytes;
      continue;
    }
    char buf[5];
    out += ImTextCharToUtf8(buf, standIn);
  }
  return out;
}

// A character typed or pasted into the field: one in the stand-ins' area is given a stand-in for
// itself, so that it comes out of the field as the character the user gave, never as the bytes
// another stand-in holds.
int FilterTyped(ImGuiInputTextCallbackData* data) {
  const unsigned c = data->EventChar;
  if (c < LastStandIn || c > FirstStandIn) return 0;
  auto& s = *static_cast<EditorState*>(data->UserData);
  char buf[5];
  const unsigned standIn = StandInFor(s, ImTextCharToUtf8(buf, c));
  if (standIn == 0) return 1;  // every stand-in taken: the character cannot be told apart, and is dropped
  data->EventChar = ImWchar(standIn);
  return 0;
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
  const bool submitted = ImGui::InputTextWithHint(
      "##editor", st.hint.c_str(), &shown,
      ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCharFilter, FilterTyped, state);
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
      if (io_.KeysDownDuration[k] >= 0) io_.KeysDownDuration[k] = io_.KeysDownDurationPrev[k] = HeldDuration;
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
  static constexpr float HeldDuration = 1e-6f;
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
