// What hearing the receiver before the loader costs, against the simulator at its real pace: from the
// upload's start to its "Connecting to bootloader..." (the reset into the application held, the
// listening, its end), for a receiver that names itself early and late, one heard browning out, and
// a silent one (its logs off), at the default wait. Goals: a receiver that names itself costs at most
// 0.5 s beyond its information block; a silent one at most 2 s in all. The receiver already holds
// the image (--skip-same), so every run after the first only restarts it.
//
//   bench_before [--runs N]   (default 5)
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  std::string error, said;   // the line before "Connecting to bootloader..."
  double toConnecting = -1;  // seconds from the upload's start to "Connecting to bootloader..."
};

Timed run(const std::string& port, const std::string& file, milliseconds before) {
  // Room for every message of a whole upload: they are read after it.
  auto chan = std::make_shared<core::UploadQueue>(5000);
  std::vector<steady_clock::time_point> sentAt;
  core::Window window{[&] { sentAt.push_back(steady_clock::now()); }};
  esp32::UploadOptions opt;
  opt.skipSame = true;
  opt.startWindow = milliseconds(0);  // the start after it is another bench's
  opt.beforeWindow = before;
  const auto start = steady_clock::now();
  auto o = esp32::Upload(port, esp32::ReadAtUpload(file), chan, 1, &window, opt);
  Timed t;
  t.ok = bool(o.result);
  if (!o.result) t.error = o.result.error().Text();
  std::vector<std::string> statuses;
  while (auto m = chan->TryReceive()) statuses.push_back(m->Type == core::MsgStatus ? m->Status : "");
  for (std::size_t i = 0; i < statuses.size() && i < sentAt.size(); ++i)
    if (statuses[i] == "Connecting to bootloader...") {
      t.toConnecting = duration<double>(sentAt[i] - start).count();
      if (i > 0) t.said = statuses[i - 1];
      break;
    }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const auto runsAsked = bench::RunsFrom(argc, argv, "bench_before");
  if (!runsAsked) return 2;
  const int runs = *runsAsked;
  ::unsetenv("QUENNICK_DEVSIM_INSTANT_START");  // the receiver's own pace
  auto b = bench::NewStartBench("bench_before");
  if (!b) return 1;
  const auto& file = b->file;
  auto& sim = b->sim;
  const std::string port = sim->PortPath();
  if (auto first = run(port, file.string(), milliseconds(0)); !first.ok) {
    std::fprintf(stderr, "bench_before: the first upload failed: %s\n", first.error.c_str());
    return 1;
  }

  const milliseconds wait = esp32::BEFORE_WINDOW;
  struct Kind {
    const char* what;
    devsim::StartOptions start;
    double blockS;  // when the receiver names itself (or fails), after the reset; < 0: never
    const char* said;
    std::vector<double> took;
  };
  Kind kinds[] = {
      {"names itself at 0.3 s: beyond its block", {}, 0.300, "Receiver runs", {}},
      {"names itself at 0.95 s: beyond its block", {.infoAt = milliseconds(950)}, 0.950, "Receiver runs", {}},
      {"browns out: beyond its brownout line",
       {.kind = devsim::StartCase::Brownout},
       0.280,
       "Receiver did not start",
       {}},
      {"silent (logs off): in all", {.kind = devsim::StartCase::LogsOff}, -1, "Receiver did not say", {}},
  };
  std::vector<double> off;
  int status = 0;
  for (int i = 0; i < runs && status == 0; ++i) {
    for (Kind& k : kinds) {
      sim->SetStart(k.start);
      const auto t = run(port, file.string(), wait);
      if (!t.ok || t.toConnecting < 0 || !t.said.starts_with(k.said)) {
        std::fprintf(stderr, "bench_before: %s: %s%s\n", k.what, t.error.c_str(), t.said.c_str());
        status = 1;
        break;
      }
      k.took.push_back(t.toConnecting - std::max(k.blockS, 0.0));
    }
    const auto t = run(port, file.string(), milliseconds(0));
    if (t.ok) off.push_back(t.toConnecting);
  }
  std::filesystem::remove(file);
  if (status != 0) return status;
  std::printf("listening before the loader (--before-wait %.1f), %d runs each\n", duration<double>(wait).count(), runs);
  for (const Kind& k : kinds) bench::Report(k.what, k.took, k.blockS < 0 ? 2.0 : 0.5);
  if (!off.empty()) bench::Report("not listening (--before-wait 0): in all", off, 0.01);
  return 0;
}
