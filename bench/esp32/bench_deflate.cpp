// The compressed write against the plain one, both against the simulator's line model at 460800 baud
// with a 2 MiB firmware-like image: wall time of each, their ratio next to the model's own (its busy
// time plus the waits each write prescribes), the CPU that compressing costs, the bytes on the wire.
//
//   bench_deflate [--size BYTES]   (default 2097152)
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/redraw.h"
#include "devsim.h"
#include "esp32/compressed_write.h"
#include "esp32/uploader.h"
#include "firmware_image.h"

namespace {

using namespace quennick;
using namespace std::chrono;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Run {
  double wall = 0, busy = 0;
  std::uint64_t wire = 0;
  int packets = 0, blocks = 0;
  bool ok = false;
};

Run upload(const std::string& file, bool compress) {
  Run out;
  devsim::Options opt;
  opt.line.enabled = true;
  auto sim = devsim::Simulator::Start(opt);
  if (!sim) {
    std::fprintf(stderr, "bench_deflate: %s\n", sim.error().Text().c_str());
    return out;
  }
  auto chan = std::make_shared<core::UploadQueue>(10000);
  esp32::UploadOptions options;
  options.compress = compress;
  const auto start = steady_clock::now();
  const auto outcome = esp32::Upload((*sim)->PortPath(), esp32::ReadAtUpload(file), chan, 1, nullptr, options);
  const auto& r = outcome.result;
  out.wire = outcome.wireBytes;
  out.wall = duration<double>(steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "bench_deflate: upload failed: %s\n", r.error().Text().c_str());
    return out;
  }
  const auto stats = (*sim)->GetStats();
  out.busy = duration<double>(stats.busy).count();
  out.packets = stats.packetsWritten;
  out.blocks = stats.blocksWritten;
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 2 * 1024 * 1024;
  std::uint32_t seed = 1;
  bool levelsOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::strtoull(argv[++i], nullptr, 0);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (std::strcmp(argv[i], "--levels") == 0) {
      levelsOnly = true;
    } else {
      std::fprintf(stderr, "usage: bench_deflate [--size BYTES] [--seed N] [--levels]\n");
      return 2;
    }
  }
  const auto file =
      std::filesystem::temp_directory_path() / ("quennick-bench-deflate-" + std::to_string(::getpid()) + ".bin");
  test_support::ImageSpec spec;
  spec.size = size;
  spec.likeFirmware = true;
  spec.seed = seed;
  const auto image = test_support::MakeFirmwareImage(spec);
  if (!test_support::WriteFirmwareImage(file.string(), spec)) {
    std::fprintf(stderr, "bench_deflate: cannot write %s\n", file.c_str());
    return 1;
  }

  // What compressing costs the host: compress2 alone, and the whole plan (it also inflates the stream
  // again to count what each packet stands for); the best of three.
  double compressCpu = 1e9, planCpu = 1e9;
  std::size_t streamSize = 0;
  for (int i = 0; i < 3; ++i) {
    double t = cpuSeconds();
    auto stream = esp32::compressImage(image);
    compressCpu = std::min(compressCpu, cpuSeconds() - t);
    t = cpuSeconds();
    auto plan = esp32::planCompressedWrite(image);
    planCpu = std::min(planCpu, cpuSeconds() - t);
    if (stream) streamSize = stream->size();
  }

  // Every zlib level on the same image: the CPU compress2 takes (best of three), the stream's size,
  // and what the level costs a run in all: that CPU (once per run, before any port) plus the stream's
  // time on the wire at 460800 baud (46,080 bytes/s, on every port).
  std::printf("zlib levels on a %zu-byte firmware-like image (seed %u):\n", size, seed);
  std::printf("  level   CPU (s)     bytes   share    CPU + wire (s)\n");
  for (int level = 1; level <= 9; ++level) {
    double best = 1e9;
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      const double t = cpuSeconds();
      auto stream = esp32::compressImage(image, level);
      best = std::min(best, cpuSeconds() - t);
      if (stream) bytes = stream->size();
    }
    std::printf("  %5d  %8.3f  %8zu  %5.2f %%  %8.3f%s\n", level, best, bytes,
                100.0 * static_cast<double>(bytes) / static_cast<double>(size),
                best + static_cast<double>(bytes) / 46080.0, level == esp32::DEFL_LEVEL ? "  (chosen)" : "");
  }
  if (levelsOnly) {
    std::filesystem::remove(file);
    return 0;
  }

  const Run plain = upload(file.string(), false);
  const Run packed = upload(file.string(), true);
  std::filesystem::remove(file);
  if (!plain.ok || !packed.ok) return 1;

  // The waits each write prescribes (the same connection and reset for both; the plain write waits
  // 100 ms more before its FLASH_END, which the compressed one does not send).
  const double commonWaits = 0.2 + 0.55 + 0.15 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1;
  const double plainModel = plain.busy + commonWaits + 0.1, packedModel = packed.busy + commonWaits;
  const double measured = packed.wall / plain.wall, model = packedModel / plainModel;
  std::printf("compressed against plain write of a %zu-byte firmware-like image at 460800 baud, line model\n", size);
  std::printf("  zlib level %d: %zu bytes (%.1f %% of the image), %d packets against %d blocks\n", esp32::DEFL_LEVEL,
              streamSize, 100.0 * static_cast<double>(streamSize) / static_cast<double>(size), packed.packets,
              plain.blocks);
  std::printf("  compression CPU      %8.3f s  (compress2; %.3f s with the packet plan; target < 0.5 s)\n", compressCpu,
              planCpu);
  std::printf("  wire bytes (data)    plain %zu, compressed %zu\n", static_cast<std::size_t>(plain.wire),
              static_cast<std::size_t>(packed.wire));
  std::printf("  plain wall           %8.3f s  (model %.3f s)\n", plain.wall, plainModel);
  std::printf("  compressed wall      %8.3f s  (model %.3f s)\n", packed.wall, packedModel);
  std::printf("  ratio compressed / plain: measured %.4f, model %.4f, off by %.2f %%  (target within 3 %%)\n", measured,
              model, 100.0 * (measured / model - 1.0));
  return 0;
}
