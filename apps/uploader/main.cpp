// The uploader's entry: opens the window, makes the state and one object of each page, and runs the
// frame loop until the window is closed.
#include <chrono>
#include <utility>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "app/app_state.h"
#include "core/version.h"
#include "pages/completion.h"
#include "pages/configuration.h"
#include "pages/instructions.h"
#include "pages/splash.h"
#include "pages/upload.h"
#include "ui/platform/window.h"
#include "ui/theme.h"

namespace {

// One line on the standard error stream: the local date and time, a blank, the text.
void Report(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

}  // namespace

int main() {
  using namespace quennick;
  auto window = ui::AppWindow::Open("Quennick Receiver - Firmware Uploader");
  if (!window) {
    Report(window.error().Text());
    std::_Exit(1);
  }
  ui::AppWindow& win = **window;
  if (!win.Notice().empty()) Report(win.Notice());

  // Everything made here lives until the process ends.
  const ui::Theme theme;
  app::AppState state = app::NewAppState(win.Handle(), core::ProgramVersion);
  auto splash = pages::NewSplashPage();
  auto instructions = pages::NewInstructionsPage();
  auto configuration = pages::NewConfigurationPage();
  auto upload = pages::NewUploadPage();
  auto completion = pages::NewCompletionPage();

  int shown = -1;  // the screen of the last frame
  auto status = win.Run([&](ui::Context& gtx) {
    gtx.Appeared = std::exchange(shown, int(state.CurrentScreen)) != int(state.CurrentScreen);
    switch (state.CurrentScreen) {
      case app::ScreenSplash:
        splash->Layout(gtx, theme, state);
        break;
      case app::ScreenInstructions:
        instructions->Layout(gtx, theme, state);
        break;
      case app::ScreenConfiguration:
        configuration->Layout(gtx, theme, state);
        break;
      case app::ScreenUpload:
        upload->Layout(gtx, theme, state);
        break;
      case app::ScreenCompletion:
        completion->Layout(gtx, theme, state);
        break;
      default:
        break;  // an empty, white frame
    }
  });
  if (!status) {
    Report(status.error().Text());
    std::_Exit(1);
  }
  // An upload may still be running: it is stopped and its row written "interrupted" (a moment at
  // most), then the process ends without running destructors.
  pages::StopUploadForClose(std::chrono::seconds(3));
  std::fflush(stdout);
  std::_Exit(0);
}
