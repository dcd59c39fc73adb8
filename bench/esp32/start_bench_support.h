#pragma once
// What the benchmarks of the receiver's start share: their one option, a firmware image in a file of
// their own, a simulated receiver, and the line a measured figure is reported on.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devsim.h"
#include "firmware_image.h"

namespace quennick::bench {

// `--runs N` (default 5); nothing when the arguments are wrong, said on standard error.
inline std::optional<int> RunsFrom(int argc, char** argv, const char* name) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N]\n", name);
      return std::nullopt;
    }
  }
  return runs;
}

// The smallest image the product takes, in a temporary file named after the benchmark and the process,
// and a simulated receiver at its own pace; nothing when either cannot be had, said on standard error.
struct StartBench {
  std::filesystem::path file;
  std::unique_ptr<devsim::Simulator> sim;
};
inline std::optional<StartBench> NewStartBench(const char* name) {
  StartBench b;
  b.file = std::filesystem::temp_directory_path() /
           ("quennick-" + std::string(name) + "-" + std::to_string(::getpid()) + ".bin");
  if (!test_support::WriteFirmwareImage(b.file.string(), {.size = 838'860})) {
    std::fprintf(stderr, "%s: cannot write %s\n", name, b.file.c_str());
    return std::nullopt;
  }
  auto sim = devsim::Simulator::Start({});
  if (!sim) {
    std::fprintf(stderr, "%s: %s\n", name, sim.error().Text().c_str());
    return std::nullopt;
  }
  b.sim = std::move(*sim);
  return b;
}

// One measured figure: its median and worst over the runs, beside its target.
inline void Report(const char* what, std::vector<double> v, double target) {
  std::sort(v.begin(), v.end());
  std::printf("  %-52s median %.3f s, worst %.3f s  (target <= %.3f s)\n", what, v[v.size() / 2], v.back(), target);
}

}  // namespace quennick::bench
