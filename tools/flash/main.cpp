// quennick-flash PORT FILE: the upload driver from the command line, for scripted and factory use.
// Status lines are printed as they arrive; block progress rewrites one line on a terminal and gives a
// line per 10% otherwise. Exit status 0 on success, 1 on a failed upload, 2 on bad arguments.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/upload_message.h"
#include "core/window.h"
#include "esp32/uploader.h"

namespace {

constexpr const char* USAGE = "usage: quennick-flash PORT FILE\n";

struct Printer {
  bool terminal = false;
  bool progressOpen = false;  // a rewritten progress line is on screen without its newline
  long long lastTenth = -1;

  void endProgressLine() {
    if (progressOpen) std::fputc('\n', stdout);
    progressOpen = false;
  }

  void apply(const quennick::core::UploadMessage& m) {
    using namespace quennick::core;
    if (m.Type == MsgStatus) {
      endProgressLine();
      std::printf("%s\n", m.Status.c_str());
    } else if (m.Type == MsgProgress && m.Total > 0) {
      const long long percent = m.Progress * 100 / m.Total;
      if (terminal) {
        std::printf("\rWriting block %lld/%lld (%lld%%)", static_cast<long long>(m.Progress), static_cast<long long>(m.Total), percent);
        progressOpen = true;
        if (m.Progress == m.Total) endProgressLine();
      } else if (const long long tenth = m.Progress * 10 / m.Total; tenth > lastTenth) {
        lastTenth = tenth;
        std::printf("Writing block %lld/%lld (%lld%%)\n", static_cast<long long>(m.Progress), static_cast<long long>(m.Total), percent);
      }
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quennick;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
    std::fputs(USAGE, stderr);
    return 2;
  }
  const std::string portPath = argv[1], filePath = argv[2];

  auto chan = core::NewUploadChannel();
  std::mutex mu;
  std::condition_variable wake;
  std::uint64_t signals = 0;
  bool done = false;
  core::Status result;

  core::Window window;
  window.invalidate = [&] {
    {
      std::lock_guard lock(mu);
      ++signals;
    }
    wake.notify_one();
  };

  std::thread worker([&] {
    auto r = esp32::UploadSingleFile(portPath, filePath, chan, 1, &window);
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
    }
    wake.notify_one();
  });

  Printer printer;
  printer.terminal = ::isatty(STDOUT_FILENO) == 1;
  std::uint64_t seen = 0;
  for (;;) {
    bool finished;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return signals != seen || done; });
      seen = signals;
      finished = done;
    }
    while (auto m = chan->TryReceive()) printer.apply(*m);
    if (finished) break;
  }
  worker.join();
  while (auto m = chan->TryReceive()) printer.apply(*m);
  printer.endProgressLine();
  std::fflush(stdout);

  if (!result) {
    std::fprintf(stderr, "✗ Error: %s\n", result.error().Text().c_str());
    return 1;
  }
  return 0;
}
