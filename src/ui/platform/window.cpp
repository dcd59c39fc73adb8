#include "ui/platform/window.h"

#include <GL/gl.h>
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ui/image.h"
#include "ui/platform/wayland_frames.h"
#include "ui/platform/window_fit.h"
#include "ui/platform/x11_resources.h"
#include "ui/scale.h"

namespace quennick::ui {
namespace {

SDL_Window* Sdl(void* w) { return static_cast<SDL_Window*>(w); }

double Seconds() { return double(SDL_GetPerformanceCounter()) / double(SDL_GetPerformanceFrequency()); }

// Pixels per dp on X11: the desktop's setting (GDK_SCALE, or Xft.dpi in the resource database), never
// the monitor's physical size.
float X11Scale() {
  const char* gdk = std::getenv("GDK_SCALE");
  const auto resources = X11ResourceDatabase();
  return DesktopScale(gdk ? std::optional<std::string_view>(gdk) : std::nullopt,
                      resources ? std::optional<std::string_view>(*resources) : std::nullopt);
}

// On Wayland the compositor scales the window's units by the output's scale: pixels per unit.
float DrawableScale(SDL_Window* win) {
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(win, &w, &h);
  SDL_GL_GetDrawableSize(win, &pw, &ph);
  return w > 0 && pw > 0 ? std::clamp(float(pw) / float(w), 1.0f, 4.0f) : 1.0f;
}

// Windows X11 sends a destroy with; SDL reports it as a quit.
bool IsClose(const SDL_Event& e, std::uint32_t windowId) {
  if (e.type == SDL_QUIT) return true;
  return e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == windowId;
}

// The driver the user named (SDL_VIDEODRIVER); otherwise Wayland itself on a Wayland session, where
// the compositor scales nothing and the text stays crisp, then X11 (also under Xwayland). No other
// video driver, so that without a display the program fails at once instead of drawing nowhere.
// `notice` says what the user should know of the choice.
bool startVideo(std::string& notice) {
  bool video = false;
  if (const char* named = std::getenv("SDL_VIDEODRIVER"); named && *named) {
    video = SDL_VideoInit(nullptr) == 0;
  } else {
    const bool waylandSession = std::getenv("WAYLAND_DISPLAY") != nullptr;
    // A Wayland window that nobody draws a frame for has no title bar and no close button: where
    // Xwayland is there, an X window instead, which the compositor frames.
    const bool frameless = waylandSession && FindWaylandFrame() == WaylandFrame::None;
    std::vector<const char*> drivers{"x11"};
    if (waylandSession)
      drivers = frameless && std::getenv("DISPLAY") ? std::vector{"x11", "wayland"} : std::vector{"wayland", "x11"};
    std::string sessionError;
    for (const char* driver : drivers) {
      video = SDL_VideoInit(driver) == 0;
      if (video) break;
      if (sessionError.empty() || std::string(driver) == (waylandSession ? "wayland" : "x11"))
        sessionError = SDL_GetError();
    }
    // Both failed: the session's own window system says why.
    if (!video) SDL_SetError("%s", sessionError.c_str());
    if (video && frameless) {
      notice = std::string(
                   "the Wayland compositor leaves the title bar to the program and no libdecor plugin is "
                   "installed to draw one (libdecor-0-plugin-1-cairo): ") +
               (std::string(SDL_GetCurrentVideoDriver()) == "x11" ? "an X window instead, which the compositor frames"
                                                                  : "the window has no title bar");
    }
  }
  return video;
}

// A Wayland program is told neither the frame the compositor draws round its window nor the panels on
// its output: room for a title bar (KDE's and GNOME's are up to 40 units tall) and a panel (48) is kept
// round the content on the output.
constexpr Frame WaylandRoom{40, 0, 48, 0};

constexpr std::uint32_t WindowFlags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;

// The first display's work area: on X the screen less the panels (the window manager's _NET_WORKAREA),
// on Wayland the output's bounds.
std::optional<Rect> WorkArea() {
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(0, &r) != 0 || r.w <= 0 || r.h <= 0) return std::nullopt;
  return Rect{r.x, r.y, r.w, r.h};
}

// The window with content of 800 × 600 dp, opened maximised where frame and content do not fit the work
// area, so that the title bar and the buttons at the bottom are always on the screen (the layouts cope
// with small windows). The frame of an X window is known only once the window is shown: one that makes
// the window too large after all maximises it then.
SDL_Window* createFittingWindow(const char* title, float unitsPerDp, bool wayland, int& restoredW, int& restoredH) {
  const int wantW = int(std::lround(800 * unitsPerDp)), wantH = int(std::lround(600 * unitsPerDp));
  const auto work = WorkArea();
  const WindowFit fit = FitWindow(wantW, wantH, wayland ? WaylandRoom : Frame{}, work);
  SDL_Window* win = SDL_CreateWindow(title, fit.placed ? fit.content.x : SDL_WINDOWPOS_UNDEFINED,
                                     fit.placed ? fit.content.y : SDL_WINDOWPOS_UNDEFINED, fit.content.w, fit.content.h,
                                     WindowFlags | (fit.maximised ? SDL_WINDOW_MAXIMIZED : 0));
  restoredW = fit.content.w;
  restoredH = fit.content.h;
  if (!win || fit.maximised || wayland) return win;
  // The window manager names the frame (_NET_FRAME_EXTENTS) as it takes the window, before the window
  // is shown; SDL reads it with the events that came since.
  SDL_PumpEvents();
  Frame frame;
  if (SDL_GetWindowBordersSize(win, &frame.top, &frame.left, &frame.bottom, &frame.right) != 0) return win;
  const WindowFit framed = FitWindow(wantW, wantH, frame, work);
  if (framed.maximised) {
    SDL_SetWindowSize(win, framed.content.w, framed.content.h);
    SDL_SetWindowPosition(win, framed.content.x, framed.content.y);
    SDL_MaximizeWindow(win);
    restoredW = framed.content.w;
    restoredH = framed.content.h;
  }
  return win;
}

}  // namespace

core::Result<std::unique_ptr<AppWindow>> AppWindow::Open(const char* title) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_EVENTS) != 0) return core::Fail(SDL_GetError());
  std::string notice;
  const bool video = startVideo(notice);
  if (!video) return core::Fail(SDL_GetError());
  std::unique_ptr<AppWindow> w(new AppWindow());
  w->notice_ = std::move(notice);
  w->frameEvent_ = SDL_RegisterEvents(2);
  w->rescaleEvent_ = w->frameEvent_ + 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // The window's units are pixels on X11, where the desktop's settings give the scale, and the
  // compositor's scaled units elsewhere, where the drawable's size gives it.
  w->scaledUnits_ = std::string(SDL_GetCurrentVideoDriver()) != "x11";
  const float unitsPerDp = w->scaledUnits_ ? 1 : X11Scale();
  SDL_Window* win = createFittingWindow(title, unitsPerDp, w->scaledUnits_, w->restoredW_, w->restoredH_);
  if (!win) return core::Fail(SDL_GetError());
  w->window_ = win;
  const float scale = w->scaledUnits_ ? DrawableScale(win) : unitsPerDp;
  SDL_GLContext gl = SDL_GL_CreateContext(win);
  if (!gl) return core::Fail(SDL_GetError());
  w->gl_ = gl;
  SDL_GL_MakeCurrent(win, gl);
  SDL_GL_SetSwapInterval(0);
  if (!w->driver_.Init(scale)) return core::Fail("no usable font found (install fonts-dejavu-core)");
  ImGui_ImplSDL2_InitForOpenGL(win, gl);
  ImGui_ImplOpenGL3_Init("#version 150");
  // The fonts grew by a character met for the first time, or follow a new scale: their texture again.
  w->driver_.OnAtlasChanged([] {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  });
  // Text input is on only while something takes typed text; SDL starts with it on.
  SDL_StopTextInput();
  AppWindow* self = w.get();
  w->handle_.invalidate = [self] { self->Invalidate(); };
  // SDL follows an output's scale only into a window made or moved there: a change under the window is
  // watched for here, and the window made anew at the new scale.
  if (w->scaledUnits_) {
    const std::uint32_t rescale = w->rescaleEvent_;
    w->outputs_ = OutputScaleWatch::Start([rescale](int newScale) {
      SDL_Event e{};
      e.type = rescale;
      e.user.code = newScale;
      SDL_PushEvent(&e);
    });
  }
  return w;
}

AppWindow::~AppWindow() = default;

void AppWindow::Invalidate() {
  // One pending request is enough: the loop drains all events before it draws.
  if (framePending_.exchange(true)) return;
  SDL_Event e{};
  e.type = frameEvent_;
  SDL_PushEvent(&e);
}

// The draw data names each picture by its address; its texture is made the first time it is met, so
// a picture shows in the very frame that first lays it out.
void AppWindow::ResolveTextures(ImDrawData* data) {
  std::vector<const Image*> images;
  for (const Op& op : driver_.LastOps().All()) {
    if (op.kind == OpKind::Image && op.image) images.push_back(op.image);
  }
  if (images.empty()) return;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) {
      for (const Image* img : images) {
        if (cmd.TextureId != TextureIdOf(*img)) continue;
        if (!img->texture) Upload(*img);
        cmd.TextureId = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(img->texture));
        break;
      }
    }
  }
}

void AppWindow::Upload(const Image& img) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
  img.texture = tex;
}

bool AppWindow::Reopen() {
  SDL_Window* old = Sdl(window_);
  const bool maximised = (SDL_GetWindowFlags(old) & SDL_WINDOW_MAXIMIZED) != 0;
  int x = 0, y = 0;
  SDL_GetWindowPosition(old, &x, &y);
  const std::string title = SDL_GetWindowTitle(old);
  // Made without its title, which it gets once the old window is gone: a desktop that tells apart
  // windows of one title would call it "... <2>" while the old one stands. Its place where the window
  // system lets a program choose it, its size as restored, and maximised as the old one was.
  SDL_Window* win =
      SDL_CreateWindow("", x, y, restoredW_, restoredH_, WindowFlags | (maximised ? SDL_WINDOW_MAXIMIZED : 0));
  if (!win) return false;
  // The same GL context, and with it every texture, draws into the new window.
  if (SDL_GL_MakeCurrent(win, gl_) != 0) {
    SDL_DestroyWindow(win);
    SDL_GL_MakeCurrent(old, gl_);
    return false;
  }
  SDL_GL_SetSwapInterval(0);
  ImGui_ImplSDL2_Shutdown();
  ImGui_ImplSDL2_InitForOpenGL(win, gl_);
  SDL_DestroyWindow(old);
  SDL_SetWindowTitle(win, title.c_str());
  window_ = win;
  return true;
}

void AppWindow::Draw(const LayoutFn& layout) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(Sdl(window_), &w, &h);
  // A Wayland window learns its output's scale once it is shown, and again when it moves to another.
  if (scaledUnits_) driver_.SetScale(DrawableScale(Sdl(window_)));
  ImGui_ImplOpenGL3_NewFrame();
  ImDrawData* data = driver_.Frame({w, h}, Seconds(), layout, &animate_);
  ResolveTextures(data);
  glViewport(0, 0, w, h);
  glClearColor(1, 1, 1, 1);  // every frame starts from opaque white
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(data);
  SDL_GL_SwapWindow(Sdl(window_));
  ++frames_;
  // Text input (and with it an input method) is on while the path field or a control that finds by
  // typing has the keyboard: on before the first key reaches the field, whatever keyboard comes later.
  const bool text = driver_.TakesText();
  if (text != textInput_) {
    if (text)
      SDL_StartTextInput();
    else
      SDL_StopTextInput();
    textInput_ = text;
  }
}

core::Status AppWindow::Run(const LayoutFn& layout) {
  std::uint32_t windowId = SDL_GetWindowID(Sdl(window_));
  Input& in = driver_.In();
  bool draw = true;  // the first frame
  while (true) {
    if (draw) {
      Draw(layout);
      draw = false;
    }
    SDL_Event e;
    // Wait for the next event; while a ripple is visible, wake for the next animation frame too.
    int got = animate_ ? SDL_WaitEventTimeout(&e, 16) : SDL_WaitEvent(&e);
    if (!got) {
      if (animate_)
        draw = true;
      else
        return core::Fail(SDL_GetError());
      continue;
    }
    // Take every event that is already waiting, then draw once. A key or button event ends the batch
    // so the text editor sees each press and release in a frame of its own.
    do {
      if (IsClose(e, windowId)) return {};
      const double now = Seconds();
      // Pointer positions come in the window's units: pixels, or on Wayland scaled units.
      const float unit = scaledUnits_ ? DrawableScale(Sdl(window_)) : 1.0f;
      switch (e.type) {
        case SDL_MOUSEMOTION:
          in.PointerMove(float(e.motion.x) * unit, float(e.motion.y) * unit, now);
          draw = true;
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
          if (e.button.button == SDL_BUTTON_LEFT) {
            const bool down = e.type == SDL_MOUSEBUTTONDOWN;
            if (down)
              in.PointerDown(float(e.button.x) * unit, float(e.button.y) * unit, now);
            else
              in.PointerUp(float(e.button.x) * unit, float(e.button.y) * unit, now);
            driver_.MouseButton(down);
            draw = true;
          }
          break;
        case SDL_MOUSEWHEEL: {
          int mx = 0, my = 0;
          SDL_GetMouseState(&mx, &my);
          in.Wheel(float(mx) * unit, float(my) * unit, float(e.wheel.y));
          draw = true;
          break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
          ImGui_ImplSDL2_ProcessEvent(&e);
          // Tab and Shift+Tab move the focus, out of the text field too.
          if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_TAB)
            in.KeyDown((e.key.keysym.mod & KMOD_SHIFT) ? Key::ShiftTab : Key::Tab);
          if (e.type == SDL_KEYDOWN && !ImGui::GetIO().WantTextInput) {
            const SDL_Keycode k = e.key.keysym.sym;
            if (k == SDLK_RETURN || k == SDLK_KP_ENTER) in.KeyDown(Key::Return);
            if (k == SDLK_SPACE) in.KeyDown(Key::Space);
            if (k == SDLK_UP) in.KeyDown(Key::Up);
            if (k == SDLK_DOWN) in.KeyDown(Key::Down);
            if (k == SDLK_HOME) in.KeyDown(Key::Home);
            if (k == SDLK_END) in.KeyDown(Key::End);
            if (k == SDLK_ESCAPE) in.KeyDown(Key::Escape);
          }
          if (e.type == SDL_TEXTINPUT && !ImGui::GetIO().WantTextInput) in.TypeText(e.text.text);
          draw = true;
          break;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_LEAVE) in.PointerLeft();
          // The size the window has when neither maximised nor full screen, for a window made anew.
          if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED &&
              !(SDL_GetWindowFlags(Sdl(window_)) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN))) {
            restoredW_ = e.window.data1;
            restoredH_ = e.window.data2;
          }
          draw = true;
          break;
        default:
          if (e.type == frameEvent_) {
            framePending_.store(false);
            draw = true;
          }
          // An output's scale changed: a window drawing at another scale is made anew, and SDL gives
          // the new one the scale of the output it enters (the fonts follow at its first frames).
          if (e.type == rescaleEvent_ && std::lround(DrawableScale(Sdl(window_))) != e.user.code && Reopen()) {
            windowId = SDL_GetWindowID(Sdl(window_));
            in.PointerLeft();
            draw = true;
          }
          break;
      }
      if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
        break;
    } while (SDL_PollEvent(&e));
  }
}

}  // namespace quennick::ui
