// The soak with faults, reported: uploads as quennick-flash makes them over four simulated receivers
// at once, about one attempt in four meeting a fault drawn at random; every attempt judged against
// its fault, and descriptors, threads and memory after 1, 3, 10, 100 and all the uploads.
//
//   bench_fault_soak [--uploads N] [--ports N] [--rate R] [--seed N] [--verbose]
//   (defaults 1000, 4, 0.25, a seed from the clock; --verbose prints every attempt)
// Exit 1 when any result was wrong.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "soak.h"

int main(int argc, char** argv) {
  using namespace quennick;
  soak::Options opt;
  opt.seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--uploads") == 0 && more) {
      opt.uploads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--ports") == 0 && more) {
      opt.ports = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rate") == 0 && more) {
      opt.rate = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--seed") == 0 && more) {
      opt.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: bench_fault_soak [--uploads N] [--ports N] [--rate R] [--seed N] [--verbose]\n");
      return 2;
    }
  }
  if (opt.uploads < 1 || opt.ports < 1 || opt.rate < 0 || opt.rate > 1) {
    std::fprintf(stderr, "bench_fault_soak: bad numbers\n");
    return 2;
  }
  opt.checkpoints = {1, 3, 10, 100};
  std::erase_if(opt.checkpoints, [&](int c) { return c >= opt.uploads; });
  opt.checkpoints.push_back(opt.uploads);
  std::printf("soak: seed %llu (--seed %llu repeats this run)\n", static_cast<unsigned long long>(opt.seed),
              static_cast<unsigned long long>(opt.seed));
  std::fflush(stdout);
  std::mutex mu;
  int done = 0;
  opt.progress = [&](const std::string& line) {
    std::lock_guard lock(mu);
    ++done;
    if (verbose || line.ends_with("WRONG")) {
      std::printf("%s\n", line.c_str());
    } else if (done % 100 == 0) {
      std::printf("  %d uploads\n", done);
    }
    std::fflush(stdout);
  };
  const auto report = soak::Run(opt);
  std::fputs(soak::Format(opt, report).c_str(), stdout);
  return report.wrong.empty() ? 0 : 1;
}
