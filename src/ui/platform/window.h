#pragma once
// The main window: SDL2 with OpenGL 3 under Dear ImGui. The only place that speaks to SDL. Frames come
// only in answer to events: input, resizing, and requests for a new frame from any thread.
#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/redraw.h"
#include "ui/frame.h"
#include "ui/platform/wayland_outputs.h"

namespace quennick::ui {

class AppWindow {
 public:
  // Opens the window with `title` at 800 × 600 dp, or maximised where its frame and content do not fit
  // the screen's work area; a dp is the desktop's scale. The error is the window system's own text.
  static core::Result<std::unique_ptr<AppWindow>> Open(const char* title);
  ~AppWindow();

  // The request for a new frame, safe from any thread.
  const core::Window* Handle() const { return &handle_; }
  float PxPerDp() const { return driver_.PxPerDp(); }

  // Runs the frame loop until the window is closed (no error) or the window system fails.
  core::Status Run(const LayoutFn& layout);

  // What the user should know about how the window was opened, one line (empty mostly): an X window
  // in place of a Wayland one nobody would have drawn a title bar for.
  const std::string& Notice() const { return notice_; }

  // Frames drawn so far (for tests of idleness).
  long FramesDrawn() const { return frames_; }

 private:
  AppWindow() = default;
  void Invalidate();
  void Draw(const LayoutFn& layout);
  void ResolveTextures(ImDrawData* data);
  void Upload(const Image& img);
  // The window made anew at the same size and state, with its title once the old one is gone, for an
  // output whose scale changed under it; false (the old one kept) when that fails.
  bool Reopen();

  void* window_ = nullptr;  // SDL_Window*
  void* gl_ = nullptr;      // SDL_GLContext
  std::uint32_t frameEvent_ = 0;
  std::uint32_t rescaleEvent_ = 0;  // an output's scale changed (Wayland); the new scale in user.code
  std::unique_ptr<OutputScaleWatch> outputs_;
  std::atomic<bool> framePending_{false};
  core::Window handle_;
  FrameDriver driver_;
  long frames_ = 0;
  bool animate_ = false;
  bool scaledUnits_ = false;           // scaled units: the drawable's size gives the scale
  bool textInput_ = false;             // SDL's text input is on
  int restoredW_ = 0, restoredH_ = 0;  // the size when not maximised, in the window's units
  std::string notice_;
};

}  // namespace quennick::ui
