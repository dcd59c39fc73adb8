// quennick-flash against simulators on the line model:
//  1. the same image into four ports at once and into one: the wall time ratio (target <= 1.15 on two
//     cores: the ports share nothing but the processor, and the uploads mostly wait on the line);
//  2. a 2 MiB image at --baud 921600 and at 460800: the wall time ratio against the line model's own
//     ratio of busy time plus the prescribed waits (target: within 2 %);
//  3. a 2 MiB application image written into one receiver, then --skip-same on it: the wall time of
//     the run that finds it unchanged (target <= 3 s) against the full upload.
//
//   bench_flash_cli [--size BYTES] [--ports N]   (defaults 838860 and 4)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "firmware_image.h"

#include "devsim.h"
#include "firmware_image.h"

namespace {

using namespace quennick;
using namespace std::chrono;

struct Run {
  double wall = 0;  // seconds
  double busy = 0;  // the line model's busy time of the slowest device, seconds
  int status = -1;
};

std::string makeImage(std::size_t size, const std::string& name) {
  const auto file =
      std::filesystem::temp_directory_path() / ("quennick-bench-" + std::to_string(::getpid()) + "-" + name);
  // An application image the receiver would start, as quennick-flash judges it before any port.
  test_support::WriteFirmwareImage(file.string(), {.size = size});
  return file.string();
}

using Sims = std::vector<std::unique_ptr<devsim::Simulator>>;

Sims pacedSims(int ports) {
  Sims sims;
  devsim::Options opt;
  opt.line.enabled = true;
  for (int i = 0; i < ports; ++i) {
    auto s = devsim::Simulator::Start(opt);
    if (!s) {
      std::fprintf(stderr, "bench_flash_cli: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
    sims.push_back(std::move(*s));
  }
  return sims;
}

Run flashInto(const Sims& sims, const std::string& file, int baud, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--baud", std::to_string(baud)};
  args.insert(args.end(), options.begin(), options.end());
  for (const auto& s : sims) args.push_back(s->PortPath());
  args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Run r;
  const auto start = steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.wall = duration<double>(steady_clock::now() - start).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  for (const auto& s : sims) r.busy = std::max(r.busy, duration<double>(s->GetStats().busy).count());
  return r;
}

Run flash(int ports, const std::string& file, int baud) { return flashInto(pacedSims(ports), file, baud); }

// An application image the receiver would start, for the runs that compare what it holds.
std::string makeAppImage(std::size_t size, const std::string& name) {
  const auto file =
      std::filesystem::temp_directory_path() / ("quennick-bench-" + std::to_string(::getpid()) + "-" + name);
  test_support::ImageSpec spec;
  spec.size = size;
  if (!test_support::WriteFirmwareImage(file.string(), spec)) {
    std::fprintf(stderr, "bench_flash_cli: cannot write %s\n", file.c_str());
    std::exit(1);
  }
  return file.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 838860;
  int ports = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      size = std::strtoull(argv[++i], nullptr, 0);
    } else if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc) {
      ports = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_flash_cli [--size BYTES] [--ports N]\n");
      return 2;
    }
  }

  const auto image = makeImage(size, "parallel.bin");
  const Run one = flash(1, image, 460800);
  const Run many = flash(ports, image, 460800);
  std::filesystem::remove(image);
  std::printf("quennick-flash, %zu bytes at 460800 baud against the line model\n", size);
  std::printf("  one port             %8.3f s wall (exit %d)\n", one.wall, one.status);
  std::printf("  %d ports at once      %8.3f s wall (exit %d)\n", ports, many.wall, many.status);
  std::printf("  ratio %d ports / one  %.4f  (target <= 1.15)\n", ports, many.wall / one.wall);

  // The waits every upload makes besides the line: the reset, the speed change, the SPI attach, before
  // the flush, the file, the erase, the finish and the reset (as bench_upload counts them).
  constexpr double waits = 1.05;
  const auto big = makeImage(2 * 1024 * 1024, "baud.bin");
  const Run slow = flash(1, big, 460800);
  const Run fast = flash(1, big, 921600);
  std::filesystem::remove(big);
  const double wallRatio = fast.wall / slow.wall;
  const double modelRatio = (fast.busy + waits) / (slow.busy + waits);
  std::printf("quennick-flash, 2097152 bytes, --baud 921600 against 460800\n");
  std::printf("  460800 baud          %8.3f s wall, %8.3f s modelled busy (exit %d)\n", slow.wall, slow.busy,
              slow.status);
  std::printf("  921600 baud          %8.3f s wall, %8.3f s modelled busy (exit %d)\n", fast.wall, fast.busy,
              fast.status);
  std::printf("  wall ratio           %.4f\n", wallRatio);
  std::printf("  line model's ratio   %.4f (busy + waits)\n", modelRatio);
  std::printf("  difference           %+.2f %%  (target within 2 %%)\n", (wallRatio / modelRatio - 1) * 100);

  // A receiver that already holds the file: the same run with --skip-same asks for its MD5 and only
  // restarts it.
  const auto app = makeAppImage(2 * 1024 * 1024, "skip-same.bin");
  const auto receiver = pacedSims(1);
  const Run full = flashInto(receiver, app, 460800);
  const double fullBusy = full.busy;
  const Run same = flashInto(receiver, app, 460800, {"--skip-same"});
  std::filesystem::remove(app);
  std::printf("quennick-flash --skip-same, 2097152 bytes at 460800 baud, a receiver that holds them\n");
  std::printf("  full upload          %8.3f s wall (exit %d)\n", full.wall, full.status);
  std::printf("  --skip-same          %8.3f s wall, %8.3f s modelled busy (exit %d)  (target <= 3 s)\n", same.wall,
              same.busy - fullBusy, same.status);
  std::printf("  ratio                %.4f\n", same.wall / full.wall);
  return one.status == 0 && many.status == 0 && slow.status == 0 && fast.status == 0 && full.status == 0 &&
                 same.status == 0
             ? 0
             : 1;
}
