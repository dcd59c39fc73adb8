// What listening to the receiver's start costs, against the simulator: on a good start (early, late,
// slow, with E lines around it), from the information block to the verdict (the settle of 1 s, then
// at most 0.2 s); on a crash, from the
// receiver's failure line to the verdict (at most 0.2 s). The receiver is flashed once; every run
// after that finds the image there and only restarts and listens, as an upload ends.
//
//   bench_start [--runs N]   (default 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/redraw.h"
#include "devsim.h"
#include "esp32/uploader.h"
#include "firmware_image.h"
#include "start_bench_support.h"

namespace {

using namespace quennick;
using namespace std::chrono;

struct Timed {
  bool ok = false;
  std::string error;
  double afterReset = 0;  // seconds from the reset's confirmation to the upload's end
};

Timed run(const std::string& port, const std::string& file, bool skipSame) {
  auto chan = core::NewUploadChannel();
  std::atomic<bool> done = false;
  std::vector<std::string> statuses;
  std::vector<steady_clock::time_point> sentAt;
  std::thread drain([&] {
    while (!done || chan->Size() > 0) {
      while (auto m = chan->TryReceive()) statuses.push_back(m->Status);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  core::Window window{[&] { sentAt.push_back(steady_clock::now()); }};
  esp32::UploadOptions opt;
  opt.skipSame = skipSame;
  auto r = esp32::UploadSingleFile(port, file, chan, 1, &window, opt);
  const auto end = steady_clock::now();
  done = true;
  drain.join();
  Timed t;
  t.ok = bool(r);
  if (!r) t.error = r.error().Text();
  for (std::size_t i = 0; i < statuses.size() && i < sentAt.size(); ++i)
    if (statuses[i].starts_with("✓ Reset ESP32")) t.afterReset = duration<double>(end - sentAt[i]).count();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const auto runsAsked = bench::RunsFrom(argc, argv, "bench_start");
  if (!runsAsked) return 2;
  const int runs = *runsAsked;
  auto b = bench::NewStartBench("bench_start");
  if (!b) return 1;
  const auto& file = b->file;
  auto& sim = b->sim;
  const std::string port = sim->PortPath();
  if (auto first = run(port, file.string(), false); !first.ok) {
    std::fprintf(stderr, "bench_start: the first upload failed: %s\n", first.error.c_str());
    return 1;
  }

  // The simulator prints the information block `infoAt` after EN rises (a slow start at 5 s, its
  // bootloader printing all along), and the crash 150 ms after it.
  struct Kind {
    const char* what;
    devsim::StartOptions start;
    double blockS;
    std::vector<double> took;
  };
  Kind goods[] = {
      {"good start: information block to verdict", {}, 0.300, {}},
      {"late block (2.8 s): information block to verdict", {.infoAt = milliseconds(2800)}, 2.800, {}},
      {"slow start (5 s): information block to verdict", {.kind = devsim::StartCase::SlowStart}, 5.000, {}},
      {"E lines around the block: block to verdict", {.kind = devsim::StartCase::ComponentErrors}, 0.300, {}},
  };
  devsim::StartOptions panic{.kind = devsim::StartCase::PanicLoop};
  const double crashS = duration<double>(panic.infoAt).count() + 0.150;
  std::vector<double> failure;
  int status = 0;
  for (int i = 0; i < runs && status == 0; ++i) {
    for (Kind& k : goods) {
      sim->SetStart(k.start);
      const auto g = run(port, file.string(), true);
      if (!g.ok) {
        std::fprintf(stderr, "bench_start: %s: not started: %s\n", k.what, g.error.c_str());
        status = 1;
        break;
      }
      k.took.push_back(g.afterReset - k.blockS);
    }
    sim->SetStart(panic);
    if (const auto p = run(port, file.string(), true); p.ok) {
      std::fprintf(stderr, "bench_start: a crash was called a success\n");
      status = 1;
    } else {
      failure.push_back(p.afterReset - crashS);
    }
  }
  std::filesystem::remove(file);
  if (failure.empty()) return status;
  std::printf(
      "listening after the restart, %d runs each (the verdict after the block: the settle of 1 s, then the "
      "line)\n",
      runs);
  for (const Kind& k : goods)
    if (!k.took.empty()) bench::Report(k.what, k.took, 1.2);
  bench::Report("crash: failure line to verdict", failure, 0.2);
  return status;
}
