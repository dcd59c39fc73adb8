#include "ui/frame.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "ui/editor.h"
#include "ui/image.h"

namespace quennick::ui {
namespace {

ImU32 Col(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
// Draws the operations in two passes, the ordinary ones and then the deferred ones on top, and
// collects the pointer targets in the same order, each cut to the clip it was drawn in.
std::vector<Op> Draw(const Ops& ops, const Fonts& fonts, Size window) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::vector<Op> hits;
  const RectF full{0, 0, float(window.x), float(window.y)};
  for (bool deferredPass : {false, true}) {
    std::vector<RectF> clips{full};
    for (const Op& op : ops.All()) {
      if (op.deferred != deferredPass) continue;
      const ImVec2 a(op.rect.x0, op.rect.y0), b(op.rect.x1, op.rect.y1);
      switch (op.kind) {
        case OpKind::Fill:
          dl->AddRectFilled(a, b, Col(op.color), op.rounding);
          break;
        case OpKind::Polygon: {
          std::vector<ImVec2> pts;
          for (std::size_t k = 0; k + 1 < op.points.size(); k += 2) pts.emplace_back(op.points[k], op.points[k + 1]);
          dl->AddConvexPolyFilled(pts.data(), int(pts.size()), Col(op.color));
          break;
        }
        case OpKind::Text:
          dl->AddText(fonts.For(op.fontPx), op.fontPx, a, Col(op.color), op.text.data(),
                      op.text.data() + op.text.size());
          break;
        case OpKind::Image:
          // Under the picture's own address: the window puts its texture in place before rendering.
          if (op.image)
            dl->AddImage(TextureIdOf(*op.image), a, b, ImVec2(op.uv.x0, op.uv.y0), ImVec2(op.uv.x1, op.uv.y1));
          break;
        case OpKind::ClipPush: {
          RectF c = clips.back().Intersect(op.rect);
          clips.push_back(c);
          dl->PushClipRect(ImVec2(c.x0, c.y0), ImVec2(std::max(c.x0, c.x1), std::max(c.y0, c.y1)), false);
          break;
        }
        case OpKind::ClipPop:
          if (clips.size() > 1) {
            clips.pop_back();
            dl->PopClipRect();
          }
          break;
        case OpKind::Hit: {
          Op h = op;
          h.rect = op.rect.Intersect(clips.back());
          if (!h.rect.Empty()) hits.push_back(std::move(h));
          break;
        }
        case OpKind::Editor:
          DrawEditor(op, fonts);
          break;
      }
    }
    while (clips.size() > 1) {
      clips.pop_back();
      dl->PopClipRect();
    }
  }
  return hits;
}

}  // namespace

FrameDriver::FrameDriver() = default;

FrameDriver::~FrameDriver() {
  if (ctx_) ImGui::DestroyContext(ctx_);
}

bool FrameDriver::Init(float pxPerDp) {
  pxPerDp_ = pxPerDp;
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the program writes no files
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would need frames while idle
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.FrameBorderSize = 0;
  style.AntiAliasedFill = true;
  return fonts_.Load(io.Fonts, pxPerDp);
}

void FrameDriver::SetScale(float pxPerDp) {
  if (pxPerDp == pxPerDp_ || !ctx_) return;
  ImGui::SetCurrentContext(ctx_);
  pxPerDp_ = pxPerDp;
  if (fonts_.Rescale(ImGui::GetIO().Fonts, pxPerDp) && atlasChanged_) atlasChanged_();
}

std::vector<unsigned> FrameDriver::MissingGlyphs() const {
  std::vector<unsigned> out;
  for (const Op& op : ops_.All()) {
    if (op.kind == OpKind::Text) fonts_.CollectMissing(op.text, out);
    if (op.kind == OpKind::Editor) {
      // After the editor took this frame's typing and pasting.
      const auto* state = static_cast<const EditorState*>(op.target);
      fonts_.CollectMissing(state->text, out);
      fonts_.CollectMissing(state->style.hint, out);
    }
  }
  return out;
}

void FrameDriver::MouseButton(bool down) {
  mouseHeld_ = down;
  if (down) mousePressedSinceFrame_ = true;
}

ImDrawData* FrameDriver::Frame(Size windowPx, double now, const LayoutFn& layout, bool* animate) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(windowPx.x), float(windowPx.y));
  io.DeltaTime = float(std::max(1e-4, now - last_));
  last_ = now;
  // The editor sees the pointer only where it is the topmost target, so nothing drawn over it (the
  // open port list) lets a click through to it; elsewhere a press reads as a click outside it.
  const bool toEditor = input_.PointerForEditor();
  io.MousePos = toEditor ? ImVec2(input_.PointerX(), input_.PointerY()) : ImVec2(-10000, -10000);
  io.MouseDown[0] = mouseHeld_ || mousePressedSinceFrame_;
  mousePressedSinceFrame_ = false;

  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##frame", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoScrollWithMouse);

  // The editor being edited takes its input before the page is laid out, where the last frame drew it.
  TakeEditorInput(ops_, fonts_);
  ops_.Reset();
  bool wantsAnimation = false;
  Context gtx;
  gtx.Constraints = Constraints::Exact(windowPx);
  gtx.PxPerDp = pxPerDp_;
  gtx.PxPerSp = pxPerDp_;
  gtx.Now = now;
  gtx.Ops = &ops_;
  gtx.Fonts = &fonts_;
  gtx.Animate = [&] { wantsAnimation = true; };
  layout(gtx);

  // A field asked to take the keyboard gets it only in the next frame, but it takes the text from now.
  bool text = false;
  std::vector<bool> laidOutActive;  // as the page saw each field when it drew its focus ring or none
  bool focusAsked = false;
  for (const Op& op : ops_.All()) {
    if (op.kind != OpKind::Editor) continue;
    const auto* state = static_cast<const EditorState*>(op.target);
    focusAsked = focusAsked || state->wantFocus;
    laidOutActive.push_back(state->active);
  }
  text = focusAsked;
  auto hits = Draw(ops_, fonts_, windowPx);
  // A field that took or gave up the keyboard while drawn is not shown so in this frame, and one asked
  // to take it takes it in the next: another frame follows.
  bool editorMoved = focusAsked;
  std::size_t e = 0;
  for (const Op& op : ops_.All()) {
    if (op.kind != OpKind::Editor) continue;
    const auto* state = static_cast<const EditorState*>(op.target);
    text = text || state->active;
    editorMoved = editorMoved || laidOutActive[e++] != state->active;
  }
  ImGui::End();
  // Characters met for the first time: this frame is dropped, the fonts grow by them and the frame is
  // made again with them (a few times at most, should each try meet new ones).
  if (regrowing_ < 2) {
    if (const std::vector<unsigned> missing = MissingGlyphs(); !missing.empty()) {
      ImGui::EndFrame();
      if (fonts_.Add(io.Fonts, missing)) {
        if (atlasChanged_) atlasChanged_();
        ++regrowing_;
        ImDrawData* data = Frame(windowPx, now, layout, animate);
        --regrowing_;
        return data;
      }
    }
  }
  ImGui::Render();
  // A focus or hover that moved with this frame's targets is not in its drawing: one more frame follows,
  // or a screen that appears with its button focused would show it only at the next event.
  const bool stale = input_.SetTargets(std::move(hits)) || editorMoved;
  takesText_ = text || input_.FocusTakesText();
  if (animate) *animate = wantsAnimation || stale;
  return ImGui::GetDrawData();
}

}  // namespace quennick::ui
