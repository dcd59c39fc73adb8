// The cost of laying out and drawing one frame of each page, without a window.
#include <benchmark/benchmark.h>

#include "app/app_state.h"
#include "pages/completion.h"
#include "pages/configuration.h"
#include "pages/instructions.h"
#include "pages/splash.h"
#include "pages/upload.h"
#include "ui/headless.h"

namespace {

using namespace quennick;

template <typename Page>
void RunPage(benchmark::State& st, app::Screen screen, std::unique_ptr<Page> page) {
  ui::Headless h({800, 600});
  ui::Theme theme;
  app::AppState state = app::NewAppState(nullptr, "1.0");
  state.CurrentScreen = screen;
  // An upload that has begun: the page then only draws its state.
  state.Uploading = screen == app::ScreenUpload;
  for (int i = 0; i < 100; ++i) state.AddLog("Writing a log line number " + std::to_string(i));
  auto layout = [&](ui::Context& gtx) { page->Layout(gtx, theme, state); };
  h.Frame(layout);  // the first layout's one-time work is not part of a frame's cost
  for (auto _ : st) h.Frame(layout);
}

void BM_SplashFrame(benchmark::State& st) { RunPage(st, app::ScreenSplash, pages::NewSplashPage()); }
void BM_InstructionsFrame(benchmark::State& st) { RunPage(st, app::ScreenInstructions, pages::NewInstructionsPage()); }
void BM_ConfigurationFrame(benchmark::State& st) { RunPage(st, app::ScreenConfiguration, pages::NewConfigurationPage()); }
void BM_UploadFrame(benchmark::State& st) { RunPage(st, app::ScreenUpload, pages::NewUploadPage()); }
void BM_CompletionFrame(benchmark::State& st) { RunPage(st, app::ScreenCompletion, pages::NewCompletionPage()); }

BENCHMARK(BM_SplashFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstructionsFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigurationFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
