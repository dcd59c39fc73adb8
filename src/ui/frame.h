#pragma once
// One frame from layout to draw data, the same for the real window and the headless harness: the page
// lays itself out into the operations list, which is then drawn through Dear ImGui; the pointer
// targets it drew receive the input that comes before the next frame.
#include <functional>
#include <memory>
#include <vector>

#include "ui/context.h"
#include "ui/input.h"
#include "ui/ops.h"
#include "ui/theme.h"

struct ImGuiContext;
struct ImDrawData;

namespace quennick::ui {

using LayoutFn = std::function<void(Context&)>;

class FrameDriver {
 public:
  FrameDriver();
  ~FrameDriver();
  FrameDriver(const FrameDriver&) = delete;
  FrameDriver& operator=(const FrameDriver&) = delete;

  // Makes the ImGui context and loads the fonts for `pxPerDp` (text scales the same). False when no
  // font could be loaded.
  bool Init(float pxPerDp);

  // Rebuilds the fonts for another scale (a window moved to another output); nothing when unchanged.
  void SetScale(float pxPerDp);
  // Called whenever the font atlas was rebuilt, before the frame that draws with it: the window
  // uploads the new font texture.
  void OnAtlasChanged(std::function<void()> f) { atlasChanged_ = std::move(f); }

  Input& In() { return input_; }
  float PxPerDp() const { return pxPerDp_; }
  ImGuiContext* Imgui() const { return ctx_; }

  // The pointer's button for the text editor. A press is seen by at least one frame even when the
  // release follows before that frame is drawn.
  void MouseButton(bool down);

  // Lays out and draws one frame of `windowPx`; returns the draw data to render. Sets *animate when a
  // widget asked for another frame soon. A frame that meets characters the fonts cannot draw yet is
  // dropped, the fonts grow by them, and the frame is made again: no frame shows a replacement glyph
  // for a character some installed font has.
  ImDrawData* Frame(Size windowPx, double now, const LayoutFn& layout, bool* animate = nullptr);

  // Whether typed text has a taker after the last frame: a text field that has or is given the
  // keyboard, or a focused control that finds by typing. The window switches text input by it.
  bool TakesText() const { return takesText_; }

  const Ops& LastOps() const { return ops_; }
  const Fonts& GetFonts() const { return fonts_; }

 private:
  // The characters of the frame just laid out and drawn that the fonts have not met.
  std::vector<unsigned> MissingGlyphs() const;

  ImGuiContext* ctx_ = nullptr;
  Fonts fonts_;
  Ops ops_;
  Input input_;
  std::function<void()> atlasChanged_;
  float pxPerDp_ = 1;
  double last_ = 0;
  bool mouseHeld_ = false;
  bool mousePressedSinceFrame_ = false;
  bool takesText_ = false;
  int regrowing_ = 0;  // frames being made again after the fonts grew
};

}  // namespace quennick::ui
