#include "soak.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/redraw.h"
#include "core/upload_message.h"
#include "devsim.h"
#include "esp32/cancel.h"
#include "esp32/compressed_write.h"
#include "esp32/flash.h"
#include "esp32/uploader.h"
#include "firmware_image.h"
#include "flashing/job.h"
#include "report.h"

namespace quennick::soak {
namespace {

using namespace std::chrono_literals;
using devsim::ChaosFault;
using devsim::ChaosKind;

// The smallest image the size limits take.
constexpr std::size_t ImageSize = 838'860;
// Longer than any attempt can last (35 s of erase timeout at the worst), so only a lost device hits it.
constexpr auto DeviceDeadline = 120s;

long entries(const char* dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// malloc's own account, from malloc_info: the bytes it holds from the system in every arena (its
// heaps and its mmapped chunks), and the number of arenas.
void mallocFigures(Figures& f) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  if (!out) return;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  // The totals follow the last arena: <system type="current" size="…"/> for the heaps, and
  // <total type="mmap" count="…" size="…"/> for chunks mapped on their own.
  const auto last = [&](const std::string& key) -> long {
    const auto at = xml.rfind(key);
    return at == std::string::npos ? 0 : std::strtol(xml.c_str() + at + key.size(), nullptr, 10);
  };
  f.heapKb = (last("<system type=\"current\" size=\"") + last("<total type=\"mmap\" count=\"")) / 1024;
  for (std::size_t at = 0; (at = xml.find("<heap nr=", at)) != std::string::npos; ++at) ++f.arenas;
  const auto mi = ::mallinfo2();
  f.inUseKb = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  // mmapped chunks counted once: the total above already holds them.
  f.heapKb = std::max<long>(f.heapKb, static_cast<long>((mi.arena + mi.hblkhd) / 1024));
}

Figures measure(int uploads) {
  Figures f;
  f.uploads = uploads;
  f.fds = entries("/proc/self/fd") - 1;
  f.threads = entries("/proc/self/task");
  long pages = 0, resident = 0;
  if (std::FILE* s = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(s, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(s);
  }
  f.rssKb = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  mallocFigures(f);
  return f;
}

// The device number of a character device, 0 when there is none at `path`.
dev_t deviceOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

// Descriptors of this process open on device `dev`.
long openOn(dev_t dev) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev) ++n;
  }
  return n;
}

// Counts the ports the driver opened and closed (by Close() or by dropping the port).
struct PortCount {
  std::atomic<int> opened = 0, closed = 0;
};

class CountedPort final : public serial::Port {
 public:
  CountedPort(serial::PortPtr inner, PortCount& count) : inner_(std::move(inner)), count_(count) { ++count_.opened; }
  ~CountedPort() override {
    if (!closed_) ++count_.closed;
  }
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
  core::Status SetReadTimeout(std::chrono::milliseconds t) override { return inner_->SetReadTimeout(t); }
  core::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  core::Status ResetBuffers() override { return inner_->ResetBuffers(); }
  core::Status SetDTR(bool on) override { return inner_->SetDTR(on); }
  core::Status SetRTS(bool on) override { return inner_->SetRTS(on); }
  core::Status SetBaudRate(int baud) override { return inner_->SetBaudRate(baud); }
  core::Status Close() override {
    if (!closed_) ++count_.closed;
    closed_ = true;
    return inner_->Close();
  }

 private:
  serial::PortPtr inner_;
  PortCount& count_;
  bool closed_ = false;
};

// The step an error must name when `f` struck.
std::string expectedStep(const ChaosFault& f) {
  switch (f.kind) {
    case ChaosKind::Held:
      return "failed to open serial port: Serial port busy";
    case ChaosKind::CorruptBlock:
    case ChaosKind::CorruptMd5:
      return "failed to verify flash: device MD5 ";
    default:
      break;
  }
  switch (f.op) {
    case 0x08:
      return "failed to connect to bootloader: ";
    case 0x0A:
      return "failed to identify chip: ";
    case 0x0F:
      return "failed to change baud rate: ";
    case 0x0D:
      return "failed to configure SPI flash: ";
    case 0x02:
      return "flash begin failed: ";
    case 0x03:
      return "failed to write block " + (f.block ? std::to_string(*f.block) : "?") + ": ";
    case 0x13:
      return "failed to verify flash: ";
    case 0x04:
      return "flash finish failed: ";
    default:
      return "?";
  }
}

// The fault that a failure is blamed on, or none: a struck fault other than garbage, which a sound
// client reads past.
bool mustFail(const ChaosFault& f) { return f.struck && f.kind != ChaosKind::None && f.kind != ChaosKind::Garbage; }

struct Shared {
  const Options& opt;
  // Two images, taken in turn by each port's attempts: a receiver that already holds the one an
  // attempt flashes proves nothing about the attempt.
  std::string files[2];
  std::vector<std::uint8_t> images[2];
  // The second is firmware-like and written compressed, as quennick-flash writes it: compressed once
  // for every port, in the packets of that stream, which the receiver counts apart from plain blocks.
  int blocks[2] = {0, 0};
  int packets = 0;
  std::shared_ptr<const esp32::DeflPlan> plan;
  std::mutex mu;
  std::condition_variable cv;
  int nextTicket = 0, done = 0;
  std::size_t checkpoint = 0;
  std::vector<std::unique_ptr<devsim::Simulator>>* sims = nullptr;
  Report report;

  // The next upload's number, or -1 when all are taken. An upload past a checkpoint waits until
  // the figures at the checkpoint are taken, so they are taken with every port between attempts; the
  // last are taken before any port's thread ends.
  int take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return checkpoint >= opt.checkpoints.size() || nextTicket < opt.checkpoints[checkpoint] ||
             nextTicket >= opt.uploads;
    });
    if (nextTicket < opt.uploads) return nextTicket++;
    cv.wait(lock, [&] { return done >= opt.uploads; });
    return -1;
  }

  void finished() {
    std::lock_guard lock(mu);
    ++done;
    if (checkpoint < opt.checkpoints.size() && done == opt.checkpoints[checkpoint]) {
      report.figures.push_back(figures(done));
      ++checkpoint;
    }
    cv.notify_all();
  }

  Figures figures(int uploads) const {
    auto f = measure(uploads);
    for (auto& s : *sims) f.holders += s->Holding();
    return f;
  }

  void wrong(std::string what) {
    std::lock_guard lock(mu);
    report.wrong.push_back(std::move(what));
  }
};

void runPort(Shared& sh, int index, devsim::Simulator& sim, const std::string& link) {
  esp32::Cancel cancel;  // never triggered: the job's port and clock, as quennick-flash's
  PortCount count;
  esp32::UploadOptions options;
  options.openPort = [&count](const std::string& path, int baud) -> core::Result<serial::PortPtr> {
    auto port = serial::Open(path, baud);
    if (!port) return port;
    return serial::PortPtr(std::make_unique<CountedPort>(std::move(*port), count));
  };
  const std::string name = "port " + std::to_string(index);

  int session = -1;
  bool lastFailed = false;
  for (int attempt = 0;; ++attempt) {
    const int ticket = sh.take();
    if (ticket < 0) return;
    const std::string& file = sh.files[attempt % 2];
    const std::vector<std::uint8_t>& image = sh.images[attempt % 2];
    const bool compressed = attempt % 2 == 1;
    options.compress = compressed;
    options.deflPlan = compressed ? sh.plan : nullptr;
    session = sim.AwaitSession(session, DeviceDeadline);
    if (session < 0) {
      sh.wrong(name + ": the receiver never came back");
      sh.finished();
      return;  // the port is lost; the others go on
    }
    const dev_t dev = deviceOf(link);

    // As quennick-flash: the driver on this thread, its messages taken as they come.
    flash::PortReport view;
    auto chan = core::NewUploadChannel();
    core::Window window{[&] {
      while (auto m = chan->TryReceive()) view.Apply(*m, std::chrono::steady_clock::now());
    }};
    const int openedBefore = count.opened, closedBefore = count.closed;
    const flashing::Job job{.port = link, .firmware = esp32::ReadAtUpload(file), .options = options};
    const auto outcome = flashing::Run(job, chan, &window, cancel).outcome;
    const auto& result = outcome.result;
    while (auto m = chan->TryReceive()) view.Apply(*m, std::chrono::steady_clock::now());

    // Wait for the receiver to see the session end: its fault's account is then complete. An attempt
    // that opened the line spoke in some session; when the receiver has not yet seen the close that
    // ends it, the session is the one still open, and the attempt waits for that one's end as well
    // (else it would be judged against the session before).
    int next = sim.AwaitSession(session, DeviceDeadline);
    const auto spokeBefore = [&](int end) {
      for (int s = session; s < end; ++s)
        if (sim.ChaosOf(s).hostSeen) return true;
      return false;
    };
    if (next >= 0 && count.opened > openedBefore && !spokeBefore(next)) next = sim.AwaitSession(next, DeviceDeadline);
    if (next < 0) {
      sh.wrong(name + ": the receiver never came back after upload " + std::to_string(ticket + 1));
      sh.finished();
      return;  // the port is lost; the others go on
    }
    // The session the attempt met: the one in which the host spoke (a hold that ended before the
    // attempt began leaves a session nobody came to), else the first (the host refused at the door).
    ChaosFault met = sim.ChaosOf(session);
    for (int s = session; s < next; ++s)
      if (const auto f = sim.ChaosOf(s); f.hostSeen) met = f;
    session = next - 1;

    std::string what = name + " upload " + std::to_string(ticket + 1) + " (session " + std::to_string(met.session) +
                       ", " + met.Describe() + (met.struck ? ", struck" : "") + "): ";
    std::vector<std::string> wrongs;
    if (count.opened - openedBefore != count.closed - closedBefore) wrongs.push_back("the port was left open");
    if (dev != 0) {
      // Our own descriptors on the line, less another opener's hold of it.
      const long holder = sim.Holding() && deviceOf(sim.PtyPath()) == dev ? 1 : 0;
      bool reused = false;
      for (auto& other : *sh.sims)
        if (other.get() != &sim && deviceOf(other->PtyPath()) == dev) reused = true;
      const long left = openOn(dev) - holder;
      if (left > 0 && !reused) wrongs.push_back(std::to_string(left) + " descriptor(s) left on the line");
    }
    if (met.kind == ChaosKind::Held && met.hostInWhileHeld)
      wrongs.push_back("the host opened a line another program held (a lock ignored)");
    if (result) {
      if (!sim.Holds(esp32::FLASH_OFFSET, image))
        wrongs.push_back("success, but the flash does not hold the file from 0x10000");
      // The receiver's own account of the session: the erase asked, every block written, the MD5 asked.
      // A compressed attempt's blocks are the stream's packets, unless a plain write followed a
      // refused one; a plain attempt sends no packet.
      const int plain = met.blocksWritten - met.packetsWritten;
      const bool packed = compressed && !outcome.plainAfter;
      const int plainWanted = packed ? 0 : sh.blocks[attempt % 2], packetsWanted = packed ? sh.packets : 0;
      if (met.flashBegins < 1 || plain < plainWanted || met.packetsWritten < packetsWanted || met.md5s < 1 ||
          (packed && plain > 0) || (!compressed && met.packetsWritten > 0))
        wrongs.push_back("success, but the receiver took " + std::to_string(met.flashBegins) + " FLASH_BEGIN, " +
                         std::to_string(met.packetsWritten) + " compressed packets (" + std::to_string(packetsWanted) +
                         " wanted), " + std::to_string(plain) + " plain blocks (" + std::to_string(plainWanted) +
                         " wanted), " + std::to_string(met.md5s) + " MD5 requests");
      if (mustFail(met)) wrongs.push_back("success although the fault struck");
      if (lastFailed && !mustFail(met)) {
        std::lock_guard lock(sh.mu);
        ++sh.report.recoveries;
      }
    } else {
      const std::string error = result.error().Text();
      what += error;
      if (error.empty()) wrongs.push_back("a failure without an error");
      if (!mustFail(met)) {
        wrongs.push_back(lastFailed ? "the attempt after a failure failed, with no fault to blame"
                                    : "failed with no fault to blame");
      } else if (!error.starts_with(expectedStep(met)) &&
                 !(compressed && met.op == 0x03 && met.block &&
                   error.starts_with("failed to write compressed block " + std::to_string(*met.block) + ": "))) {
        wrongs.push_back("the error does not name the step (expected \"" + expectedStep(met) + "…\")");
      }
    }
    {
      std::lock_guard lock(sh.mu);
      auto& r = sh.report;
      ++r.uploads;
      if (result) {
        ++r.successes;
      } else {
        ++r.failures;
        ++r.failuresByKind[mustFail(met) ? devsim::ChaosKindName(met.kind) : "no fault"];
      }
      if (met.kind != ChaosKind::None && !mustFail(met))
        ++r.passedThrough[std::string(devsim::ChaosKindName(met.kind)) + (met.struck ? "" : " (did not strike)")];
      for (const auto& w : wrongs) r.wrong.push_back(what + ": " + w);
    }
    if (sh.opt.progress) sh.opt.progress(what + (result ? "flashed" : "") + (wrongs.empty() ? "" : "  ← WRONG"));
    lastFailed = !result;
    sh.finished();
  }
}

}  // namespace

std::uint64_t PortSeed(std::uint64_t seed, int index) {
  // splitmix64 of the pair: neighbouring seeds give unrelated streams.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(index) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Report Run(const Options& opt) {
  const auto started = std::chrono::steady_clock::now();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quennick-soak-" + std::to_string(::getpid()) + "-" + std::to_string(opt.seed));
  std::filesystem::create_directories(dir);

  Shared sh{opt};
  for (int i = 0; i < 2; ++i) {
    test_support::ImageSpec spec;
    spec.size = ImageSize;
    spec.seed = static_cast<std::uint32_t>(opt.seed * 2 + static_cast<std::uint64_t>(i));
    spec.version = i == 0 ? "1.0.0" : "1.0.1";
    spec.likeFirmware = i == 1;
    sh.images[i] = test_support::MakeFirmwareImage(spec);
    sh.blocks[i] = static_cast<int>((sh.images[i].size() + esp32::FLASH_WRITE_SIZE - 1) / esp32::FLASH_WRITE_SIZE);
    sh.files[i] = (dir / ("firmware-" + std::to_string(i) + ".bin")).string();
    test_support::WriteFirmwareImage(sh.files[i], spec);
    if (i == 1) {
      if (auto plan = esp32::planCompressedWrite(sh.images[i]))
        sh.plan = std::make_shared<const esp32::DeflPlan>(*plan);
      if (!sh.plan || !sh.plan->Worthwhile()) {
        sh.report.wrong.push_back("the firmware-like image does not compress");
        return sh.report;
      }
      sh.packets = static_cast<int>(sh.plan->Packets());
    }
  }

  std::vector<std::unique_ptr<devsim::Simulator>> sims;
  std::vector<std::string> links;
  for (int i = 0; i < opt.ports; ++i) {
    devsim::Options so;
    links.push_back((dir / ("ttyUSB" + std::to_string(i))).string());
    so.linkPath = links.back();
    so.chaos.on = true;
    so.chaos.rate = opt.rate;
    so.chaos.seed = PortSeed(opt.seed, i);
    sh.report.portSeeds.push_back(so.chaos.seed);
    auto sim = devsim::Simulator::Start(so);
    if (!sim) {
      sh.report.wrong.push_back("cannot start receiver " + std::to_string(i) + ": " + sim.error().Text());
      return sh.report;
    }
    sims.push_back(std::move(*sim));
  }
  sh.sims = &sims;
  sh.report.figures.push_back(sh.figures(0));

  std::vector<std::thread> threads;
  for (int i = 0; i < opt.ports; ++i)
    threads.emplace_back(
        [&, i] { runPort(sh, i, *sims[static_cast<std::size_t>(i)], links[static_cast<std::size_t>(i)]); });
  for (auto& t : threads) t.join();
  for (auto& s : sims) s->Stop();
  std::filesystem::remove_all(dir);
  sh.report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return sh.report;
}

std::string Format(const Options& opt, const Report& r) {
  std::string out;
  char buf[512];
  auto line = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    out += buf;
    out += '\n';
  };
  line("soak: seed %llu, %d receivers, %d uploads, faults in %.0f%% of the attempts (%.1f s)",
       static_cast<unsigned long long>(opt.seed), opt.ports, opt.uploads, opt.rate * 100, r.seconds);
  line(
      "  repeat: bench_fault_soak --seed %llu --uploads %d; one receiver alone: quennick-devsim --chaos %.2f --seed N "
      "with",
      static_cast<unsigned long long>(opt.seed), opt.uploads, opt.rate);
  std::string seeds;
  for (std::size_t i = 0; i < r.portSeeds.size(); ++i)
    seeds += (i ? ", " : "") + std::string("port ") + std::to_string(i) + " " + std::to_string(r.portSeeds[i]);
  line("  N = %s", seeds.c_str());
  line("uploads %d, successes %d, failures %d, wrong results %zu", r.uploads, r.successes, r.failures, r.wrong.size());
  std::string kinds;
  for (const auto& [k, n] : r.failuresByKind) kinds += (kinds.empty() ? "" : ", ") + k + " " + std::to_string(n);
  line("  failures by kind: %s", kinds.empty() ? "none" : kinds.c_str());
  std::string passed;
  for (const auto& [k, n] : r.passedThrough) passed += (passed.empty() ? "" : ", ") + k + " " + std::to_string(n);
  line("  faults come through with a success: %s", passed.empty() ? "none" : passed.c_str());
  line("  a clean attempt after a failure on its port: %d, every one flashed", r.recoveries);
  for (const auto& w : r.wrong) line("  WRONG: %s", w.c_str());
  line("%9s %12s %8s %10s %12s %12s %7s", "uploads", "descriptors", "threads", "RSS kB", "malloc kB", "in use kB",
       "arenas");
  for (const auto& f : r.figures) {
    const std::string fds = std::to_string(f.fds) + (f.holders ? " (" + std::to_string(f.holders) + " held)" : "");
    line("%9d %12s %8ld %10ld %12ld %12ld %7d", f.uploads, fds.c_str(), f.threads, f.rssKb, f.heapKb, f.inUseKb,
         f.arenas);
  }
  return out;
}

}  // namespace quennick::soak
