// The cost of laying out and drawing one frame of each page, without a window.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "app/app_state.h"
#include "firmware_image.h"
#include "pages/completion.h"
#include "pages/configuration.h"
#include "pages/instructions.h"
#include "pages/splash.h"
#include "pages/upload.h"
#include "ui/headless.h"
#include "ui/label.h"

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
void BM_ConfigurationFrame(benchmark::State& st) {
  RunPage(st, app::ScreenConfiguration, pages::NewConfigurationPage());
}
// The same screen with a valid 2 MiB image chosen: judged once, when it was chosen, so a frame costs
// what it costs without a file.
void BM_ConfigurationFrameWithImage(benchmark::State& st) {
  const auto dir = std::filesystem::temp_directory_path() / ("quennick-frame-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test_support::WriteFirmwareImage((dir / "firmware.bin").string(), {.size = 2 * 1024 * 1024});
  auto page = pages::NewConfigurationPage();
  page->workDir = dir.string();
  RunPage(st, app::ScreenConfiguration, std::move(page));
  std::filesystem::remove_all(dir);
}
void BM_UploadFrame(benchmark::State& st) { RunPage(st, app::ScreenUpload, pages::NewUploadPage()); }
void BM_CompletionFrame(benchmark::State& st) { RunPage(st, app::ScreenCompletion, pages::NewCompletionPage()); }

// The first frame that shows a character the fonts have not met: a fontconfig look-up, the atlas
// rebuilt and the frame made again. Each iteration meets another ideograph.
void BM_FirstFrameWithNewCharacter(benchmark::State& st) {
  ui::Headless h({800, 600});
  unsigned next = 0x4E00;
  std::string text;
  auto layout = [&](ui::Context& gtx) { ui::Label(gtx, {}, text); };
  text = "/home/firmware.bin";
  h.Frame(layout);
  for (auto _ : st) {
    const unsigned c = next++;
    text = "/home/";
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
    text += "/firmware.bin";
    h.Frame(layout);
  }
}

// The same frame once its characters are known.
void BM_FrameWithKnownCharacters(benchmark::State& st) {
  ui::Headless h({800, 600});
  const std::string text = "/home/李/固件/ñandú/firmware.bin";
  auto layout = [&](ui::Context& gtx) { ui::Label(gtx, {}, text); };
  h.Frame(layout);
  for (auto _ : st) h.Frame(layout);
}

BENCHMARK(BM_FirstFrameWithNewCharacter)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_FrameWithKnownCharacters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplashFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstructionsFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigurationFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigurationFrameWithImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
