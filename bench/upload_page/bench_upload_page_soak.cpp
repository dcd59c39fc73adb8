// The soak: many uploads one after another in one process, through the upload page and the
// completion page's "Flash Another", headless, against the simulator. Open descriptors, threads and
// resident memory after the last upload are reported against those after the first (target: equal).
//
//   bench_upload_page_soak [--uploads N] [--size BYTES]   (defaults 200 and 838860)
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include "firmware_image.h"

#include "app/app_state.h"
#include "devsim.h"
#include "pages/completion.h"
#include "pages/upload.h"
#include "ui/headless.h"
#include "ui/theme.h"

namespace {

using namespace quennick;
using namespace std::chrono;

struct Figures {
  long fds = 0, threads = 0, rssKb = 0;
};

long entries(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

Figures measure() {
  Figures f;
  f.fds = entries("/proc/self/fd") - 1;  // less the one listing them
  f.threads = entries("/proc/self/task");
  long pages = 0, resident = 0;
  if (std::FILE* s = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(s, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(s);
  }
  f.rssKb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  return f;
}

// The frame requests of the window, as the real window takes them.
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t requests = 0;
  core::Window window{[this] {
    {
      std::lock_guard lock(mu);
      ++requests;
    }
    cv.notify_all();
  }};
  void waitBeyond(std::uint64_t seen, milliseconds upTo) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, upTo, [&] { return requests > seen; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  int uploads = 200;
  std::size_t size = 838860;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--uploads") == 0 && i + 1 < argc) {
      uploads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::strtoull(argv[++i], nullptr, 0);
    } else {
      std::fprintf(stderr, "usage: bench_upload_page_soak [--uploads N] [--size BYTES]\n");
      return 2;
    }
  }

  const auto file = std::filesystem::temp_directory_path() / ("quennick-soak-" + std::to_string(::getpid()) + ".bin");
  // An application image the receiver would start: the upload judges the bytes before the erase.
  if (!test_support::WriteFirmwareImage(file.string(), {.size = size, .seed = 9})) {
    std::fprintf(stderr, "bench_upload_page_soak: cannot write %s\n", file.c_str());
    return 1;
  }
  auto sim = devsim::Simulator::Start({});
  if (!sim) {
    std::fprintf(stderr, "bench_upload_page_soak: %s\n", sim.error().Text().c_str());
    return 1;
  }

  Window win;
  ui::Headless h{{800, 600}};
  const ui::Theme theme;
  app::AppState state = app::NewAppState(&win.window, "1.0");
  auto upload = pages::NewUploadPage();
  auto completion = pages::NewCompletionPage();
  completion->exitProcess = [] {};
  state.CurrentScreen = app::ScreenConfiguration;
  state.SelectedPort = (*sim)->PortPath();
  state.FirmwarePath = file.string();
  state.FileValid = true;

  auto frame = [&] {
    h.Frame([&](ui::Context& gtx) {
      if (state.CurrentScreen == app::ScreenUpload) upload->Layout(gtx, theme, state);
      if (state.CurrentScreen == app::ScreenCompletion) completion->Layout(gtx, theme, state);
    });
  };
  // Frames as the window draws them: one per request, until `done` or the deadline.
  auto framesUntil = [&](auto done, seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    std::uint64_t seen = 0;
    while (steady_clock::now() < deadline) {
      {
        std::lock_guard lock(win.mu);
        seen = win.requests;
      }
      frame();
      if (done()) return true;
      win.waitBeyond(seen, milliseconds(20));
    }
    return false;
  };

  Figures first, last;
  long threadsBefore = measure().threads;
  const auto start = steady_clock::now();
  for (int i = 1; i <= uploads; ++i) {
    state.GoNext();  // "Next >" on the configuration screen
    if (!framesUntil([&] { return state.CurrentScreen == app::ScreenCompletion || state.UploadError; }, seconds(60)) ||
        state.UploadError) {
      std::fprintf(stderr, "bench_upload_page_soak: upload %d did not complete: %s\n", i,
                   state.UploadError ? state.UploadError->Text().c_str() : "timeout");
      return 1;
    }
    // "Flash Another", clicked on the drawn completion screen.
    frame();
    const auto button = h.FindText("Flash Another");
    if (!button) {
      std::fprintf(stderr, "bench_upload_page_soak: no \"Flash Another\" on screen\n");
      return 1;
    }
    h.Click(*button);
    if (!framesUntil([&] { return state.CurrentScreen == app::ScreenConfiguration; }, seconds(5))) return 1;
    // The attempt's worker ends right after its final message; wait for it to be gone.
    const auto deadline = steady_clock::now() + seconds(5);
    while (measure().threads > threadsBefore && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(2));
    if (i == 1) first = measure();
    if (i == uploads) last = measure();
  }
  const double wall = duration<double>(steady_clock::now() - start).count();
  std::filesystem::remove(file);

  std::printf("soak: %d uploads of %zu bytes through the upload page and \"Flash Another\" (%.1f s)\n", uploads, size,
              wall);
  std::printf("                   after the first   after the last\n");
  std::printf("  open descriptors %15ld %16ld\n", first.fds, last.fds);
  std::printf("  threads          %15ld %16ld\n", first.threads, last.threads);
  std::printf("  resident memory  %12ld kB %13ld kB\n", first.rssKb, last.rssKb);
  std::printf("  (target: the same after the last as after the first)\n");
  return 0;
}
