// A whole upload against the simulator's line model: wall time against the modelled device busy time
// plus the waits the upload prescribes. The host adds nothing worth naming when the ratio is near 1.
//
//   bench_upload [--size BYTES]   (default 2097152)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "devsim.h"
#include "esp32/uploader.h"

int main(int argc, char** argv) {
  using namespace quennick;
  using namespace std::chrono;
  std::size_t size = 2 * 1024 * 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::strtoull(argv[++i], nullptr, 0);
    } else {
      std::fprintf(stderr, "usage: bench_upload [--size BYTES]\n");
      return 2;
    }
  }

  const auto file = std::filesystem::temp_directory_path() / ("quennick-bench-" + std::to_string(::getpid()) + ".bin");
  {
    std::vector<char> data(size);
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  }

  devsim::Options opt;
  opt.line.enabled = true;
  auto sim = devsim::Simulator::Start(opt);
  if (!sim) {
    std::fprintf(stderr, "bench_upload: %s\n", sim.error().Text().c_str());
    return 1;
  }
  auto chan = core::NewUploadChannel();
  std::atomic<bool> done = false;
  std::thread drain([&] {  // the upload page's part: take the messages as they come
    while (!done) {
      while (chan->TryReceive()) {
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });

  const auto start = steady_clock::now();
  auto r = esp32::UploadSingleFile((*sim)->PortPath(), file.string(), chan, 1, nullptr);
  const auto wall = steady_clock::now() - start;
  done = true;
  drain.join();
  std::filesystem::remove(file);
  if (!r) {
    std::fprintf(stderr, "bench_upload: upload failed: %s\n", r.error().Text().c_str());
    return 1;
  }

  // The waits of a first-time connection: the reset (100 + 50 + 50 ms), the speed change (100 + 50),
  // the SPI attach (100), before the flush, before reading the file, before the erase, before the
  // finish, before the reset, and the reset itself (100 each).
  const auto waits = milliseconds(200 + 150 + 100 + 100 + 100 + 100 + 100 + 100 + 100);
  const auto busy = (*sim)->GetStats().busy;
  const double wallS = duration<double>(wall).count();
  const double busyS = duration<double>(busy).count();
  const double waitsS = duration<double>(waits).count();
  std::printf("upload of %zu bytes at 460800 baud against the simulator's line model\n", size);
  std::printf("  wall time            %8.3f s\n", wallS);
  std::printf("  modelled busy time   %8.3f s\n", busyS);
  std::printf("  prescribed waits     %8.3f s\n", waitsS);
  std::printf("  host overhead        %8.3f s\n", wallS - busyS - waitsS);
  std::printf("  ratio wall / (busy + waits)  %.4f  (target <= 1.02)\n", wallS / (busyS + waitsS));
  return 0;
}
