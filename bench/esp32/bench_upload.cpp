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
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "firmware_image.h"

#include "core/redraw.h"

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
  // An application image the receiver would start: the upload judges the bytes before the erase.
  if (!test_support::WriteFirmwareImage(file.string(), {.size = size})) {
    std::fprintf(stderr, "bench_upload: cannot write %s\n", file.c_str());
    return 1;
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
  std::vector<std::string> statuses;  // every message's text (empty for progress), in order
  std::thread drain([&] {             // the upload page's part: take the messages as they come
    while (!done || chan->Size() > 0) {
      while (auto m = chan->TryReceive()) statuses.push_back(m->Status);
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // The driver asks for a redraw right after it sends each message: the moment the message was sent.
  std::vector<steady_clock::time_point> sentAt;
  sentAt.reserve(size / 1024 + 64);
  core::Window window{[&] { sentAt.push_back(steady_clock::now()); }};

  const auto start = steady_clock::now();
  auto r = esp32::UploadSingleFile((*sim)->PortPath(), file.string(), chan, 1, &window);
  const auto wall = steady_clock::now() - start;
  done = true;
  drain.join();
  std::filesystem::remove(file);
  if (!r) {
    std::fprintf(stderr, "bench_upload: upload failed: %s\n", r.error().Text().c_str());
    return 1;
  }

  // The waits of a first-time connection: the reset (100 + 50 + 50 ms), the first SYNC's timeout
  // and the pause before the next (500 + 50: the ROM answers none of the first SYNC after a reset),
  // the speed change (100 + 50), the SPI attach (100), before the flush, before reading the file,
  // before the erase, before the finish, before the reset, and the reset itself (100 each).
  const auto waits = milliseconds(200 + 550 + 150 + 100 + 100 + 100 + 100 + 100 + 100 + 100);
  const auto busy = (*sim)->GetStats().busy;
  // The listening after the restart is the receiver's start, not the upload: counted apart.
  double listenS = 0;
  for (std::size_t i = 0; i < statuses.size() && i < sentAt.size(); ++i)
    if (statuses[i].starts_with("✓ Reset ESP32")) listenS = duration<double>(start + wall - sentAt[i]).count();
  const double wallS = duration<double>(wall).count() - listenS;
  const double busyS = duration<double>(busy).count();
  const double waitsS = duration<double>(waits).count();
  std::printf("upload of %zu bytes at 460800 baud against the simulator's line model\n", size);
  std::printf("  wall time            %8.3f s\n", wallS);
  std::printf("  modelled busy time   %8.3f s\n", busyS);
  std::printf("  prescribed waits     %8.3f s\n", waitsS);
  std::printf("  host overhead        %8.3f s\n", wallS - busyS - waitsS);
  std::printf("  ratio wall / (busy + waits)  %.4f  (target <= 1.02)\n", wallS / (busyS + waitsS));
  std::printf("  listening after the restart  %.3f s (not counted above)\n", listenS);

  // What the verification adds: from "Verifying flash..." to its confirmation, against the modelled
  // MD5 time and one exchange on the wire (a 26-byte request, a 46-byte answer, 10 bits a byte).
  auto sentTime = [&](const std::string& prefix) -> std::optional<steady_clock::time_point> {
    for (std::size_t i = 0; i < statuses.size() && i < sentAt.size(); ++i)
      if (statuses[i].starts_with(prefix)) return sentAt[i];
    return std::nullopt;
  };
  const auto asked = sentTime("Verifying flash..."), confirmed = sentTime("✓ Verified flash");
  if (asked && confirmed) {
    const double verifyS = duration<double>(*confirmed - *asked).count();
    const double md5S = opt.line.md5MsPerMB * static_cast<double>(size) / 1e6 / 1000.0;
    const double exchangeS = (26.0 + 46.0) * 10.0 / 460800.0;
    std::printf(
        "  verification         %8.3f s  (modelled MD5 %.3f s + one exchange %.4f s = %.3f s; host adds %.4f s)\n",
        verifyS, md5S, exchangeS, md5S + exchangeS, verifyS - md5S - exchangeS);
  }
  // What knowing the chip adds: three READ_REG exchanges right after the connection, at 115200 baud,
  // from "✓ Connected to bootloader" to the speed change's announcement (a 14-byte request and a
  // 14-byte answer each, 10 bits a byte).
  const auto connected = sentTime("✓ Connected to bootloader"), changing = sentTime("Changing baud rate to");
  if (connected && changing) {
    const double identifyS = duration<double>(*changing - *connected).count();
    const double modelS = 3 * (14.0 + 14.0) * 10.0 / 115200.0;
    std::printf(
        "  chip identification  %8.4f s  (target <= 0.010; three exchanges on the wire %.4f s, host adds %.4f s)\n",
        identifyS, modelS, identifyS - modelS);
  }
  return 0;
}
