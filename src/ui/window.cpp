#include "ui/window.h"

#include <GL/gl.h>
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "ui/image.h"

namespace quennick::ui {
namespace {

SDL_Window* Sdl(void* w) { return static_cast<SDL_Window*>(w); }

double Seconds() { return double(SDL_GetPerformanceCounter()) / double(SDL_GetPerformanceFrequency()); }

// Pixels per dp from the display's scale: its DPI over the 96 of an unscaled desktop, in quarter steps.
float DisplayScale() {
  float ddpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, nullptr, nullptr) != 0 || ddpi <= 0) return 1;
  float s = std::round(ddpi / 96.0f * 4) / 4;
  return std::clamp(s, 1.0f, 4.0f);
}

// Windows X11 sends a destroy with; SDL reports it as a quit.
bool IsClose(const SDL_Event& e, std::uint32_t windowId) {
  if (e.type == SDL_QUIT) return true;
  return e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == windowId;
}

}  // namespace

core::Result<std::unique_ptr<AppWindow>> AppWindow::Open(const char* title) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_EVENTS) != 0) return core::Fail(SDL_GetError());
  // X11 (also under XWayland), or Wayland itself where a compositor is announced; no other video
  // driver, so that without a display the program fails at once instead of drawing nowhere.
  bool video = SDL_VideoInit("x11") == 0;
  if (!video && std::getenv("WAYLAND_DISPLAY")) {
    std::string x11Error = SDL_GetError();
    video = SDL_VideoInit("wayland") == 0;
    if (!video) SDL_SetError("%s", x11Error.c_str());
  }
  if (!video) return core::Fail(SDL_GetError());
  std::unique_ptr<AppWindow> w(new AppWindow());
  w->frameEvent_ = SDL_RegisterEvents(1);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const float scale = DisplayScale();
  SDL_Window* win = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, int(std::lround(800 * scale)),
                                     int(std::lround(600 * scale)), SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
  if (!win) return core::Fail(SDL_GetError());
  w->window_ = win;
  SDL_GLContext gl = SDL_GL_CreateContext(win);
  if (!gl) return core::Fail(SDL_GetError());
  w->gl_ = gl;
  SDL_GL_MakeCurrent(win, gl);
  SDL_GL_SetSwapInterval(0);
  if (!w->driver_.Init(scale)) return core::Fail("no usable font found (install fonts-dejavu-core)");
  ImGui_ImplSDL2_InitForOpenGL(win, gl);
  ImGui_ImplOpenGL3_Init("#version 150");
  AppWindow* self = w.get();
  w->handle_.invalidate = [self] { self->Invalidate(); };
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

void AppWindow::Draw(const LayoutFn& layout) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(Sdl(window_), &w, &h);
  ImGui_ImplOpenGL3_NewFrame();
  ImDrawData* data = driver_.Frame({w, h}, Seconds(), layout, &animate_);
  ResolveTextures(data);
  glViewport(0, 0, w, h);
  glClearColor(1, 1, 1, 1);  // every frame starts from opaque white
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(data);
  SDL_GL_SwapWindow(Sdl(window_));
  ++frames_;
}

core::Status AppWindow::Run(const LayoutFn& layout) {
  const std::uint32_t windowId = SDL_GetWindowID(Sdl(window_));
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
      if (animate_) draw = true;
      else return core::Fail(SDL_GetError());
      continue;
    }
    // Take every event that is already waiting, then draw once. A key or button event ends the batch
    // so the text editor sees each press and release in a frame of its own.
    do {
      if (IsClose(e, windowId)) return {};
      const double now = Seconds();
      switch (e.type) {
        case SDL_MOUSEMOTION:
          in.PointerMove(float(e.motion.x), float(e.motion.y), now);
          draw = true;
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
          if (e.button.button == SDL_BUTTON_LEFT) {
            const bool down = e.type == SDL_MOUSEBUTTONDOWN;
            if (down) in.PointerDown(float(e.button.x), float(e.button.y), now);
            else in.PointerUp(float(e.button.x), float(e.button.y), now);
            driver_.MouseButton(down);
            draw = true;
          }
          break;
        case SDL_MOUSEWHEEL: {
          int mx = 0, my = 0;
          SDL_GetMouseState(&mx, &my);
          in.Wheel(float(mx), float(my), float(e.wheel.y));
          draw = true;
          break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
          ImGui_ImplSDL2_ProcessEvent(&e);
          if (e.type == SDL_KEYDOWN && !ImGui::GetIO().WantTextInput) {
            const SDL_Keycode k = e.key.keysym.sym;
            if (k == SDLK_TAB) in.KeyDown((e.key.keysym.mod & KMOD_SHIFT) ? Key::ShiftTab : Key::Tab);
            if (k == SDLK_RETURN || k == SDLK_KP_ENTER) in.KeyDown(Key::Return);
            if (k == SDLK_SPACE) in.KeyDown(Key::Space);
          }
          draw = true;
          break;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_LEAVE) in.PointerLeft();
          draw = true;
          break;
        default:
          if (e.type == frameEvent_) {
            framePending_.store(false);
            draw = true;
          }
          break;
      }
      if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) break;
    } while (SDL_PollEvent(&e));
  }
}

}  // namespace quennick::ui
