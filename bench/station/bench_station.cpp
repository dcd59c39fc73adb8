// The flashing station (quennick-flash --watch) against simulated receivers linked into a device tree
// of its own, as a udev rule links them. Reported, not asserted:
//  1. plug to first request: from the link's appearing to the receiver's first request, over several
//     plugs (goal: within 0.5 s);
//  2. one unit on the line model: its time against the line model's busy time (what is left is the
//     prescribed waits: reset, settle, the start heard);
//  3. N receivers plugged within a second on the line model: each unit's time against one alone
//     (target: the slowest ÷ one alone <= 1.15), and the station's CPU while they write (target:
//     < 10 % of one core);
//  4. the soak: units plugged, flashed and unplugged in a row; the station's threads, descriptors and
//     resident memory after the first units and at the end (target: no growth).
//
//   bench_station [--ports N] [--units N] [--slots N] [--plugs N]   (defaults 8, 200, 4, 10)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim.h"
#include "firmware_image.h"

namespace {

using namespace quennick;
using namespace std::chrono;
using Clock = steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_station: %s\n", why.c_str());
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The station's process: its output in files, its figures from /proc.
class Station {
 public:
  Station(const fs::path& dir, const std::string& file) : dir_(dir) {
    fs::create_directories(dir / "dev");
    fs::create_directories(dir / "sys/class/tty");
    out_ = (dir / "out").string();
    err_ = (dir / "err").string();
    const std::string db = (dir / "records.sqlite3").string();
    std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--watch", "--json", "--records-db", db, file};
    std::fflush(nullptr);  // nothing printed so far is printed again by the child
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QUENNICK_DEV_ROOT", (dir / "dev").c_str(), 1);
      ::setenv("QUENNICK_SYS_ROOT", (dir / "sys").c_str(), 1);
      ::unsetenv("QUENNICK_RECORDS_URL");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 30s;
    while (!slurp(err_).contains("Watching for receivers")) {
      if (Clock::now() > deadline) die("the station did not start: " + slurp(err_));
      std::this_thread::sleep_for(2ms);
    }
  }
  ~Station() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  std::string Dev(const std::string& name) const { return (dir_ / "dev" / name).string(); }

  // The finished units' objects.
  std::vector<nlohmann::json> Units() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(out_));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Waits until n units have finished; when that was seen.
  Clock::time_point AwaitUnits(std::size_t n, seconds limit = 600s) const {
    const auto deadline = Clock::now() + limit;
    while (lines() < n) {
      if (Clock::now() > deadline) die("units did not finish: " + slurp(err_));
      std::this_thread::sleep_for(2ms);
    }
    return Clock::now();
  }

  // The process's CPU time (user + system), in seconds.
  double CpuSeconds() const {
    std::istringstream in(slurp("/proc/" + std::to_string(pid_) + "/stat"));
    std::string field;
    std::vector<std::string> f;
    while (in >> field) f.push_back(field);
    // The name (field 2) holds no space here; utime and stime are fields 14 and 15.
    if (f.size() < 15) return 0;
    return (std::stod(f[13]) + std::stod(f[14])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  struct Resources {
    long threads = 0, descriptors = 0, rssKb = 0;
    long busy = 0;  // units being flashed then: each has a thread and its port open
  };
  Resources Now() const {
    Resources r;
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::istringstream in(slurp(proc + "/status"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("Threads:")) r.threads = std::atol(l.c_str() + 8);
      if (l.starts_with("VmRSS:")) r.rssKb = std::atol(l.c_str() + 6);
    }
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc + "/fd")) ++r.descriptors;
    return r;
  }

 private:
  std::size_t lines() const {
    const std::string s = slurp(out_);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  fs::path dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

std::unique_ptr<devsim::Simulator> plug(const Station& st, const std::string& name, bool paced, int mac) {
  devsim::Options o;
  o.linkPath = st.Dev(name);
  o.line.enabled = paced;
  o.mac = {0x24, 0x0A, 0xC4, 0x00, static_cast<std::uint8_t>(mac >> 8), static_cast<std::uint8_t>(mac)};
  auto s = devsim::Simulator::Start(o);
  if (!s) die(s.error().Text());
  return std::move(*s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int ports = 8, units = 200, slots = 4, plugs = 10;
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (std::strcmp(argv[i], "--ports") == 0) {
      ports = next();
    } else if (std::strcmp(argv[i], "--units") == 0) {
      units = next();
    } else if (std::strcmp(argv[i], "--slots") == 0) {
      slots = next();
    } else if (std::strcmp(argv[i], "--plugs") == 0) {
      plugs = next();
    } else {
      std::fprintf(stderr, "usage: bench_station [--ports N] [--units N] [--slots N] [--plugs N]\n");
      return 2;
    }
  }
  if (ports < 1 || units < 1 || slots < 1 || plugs < 1) die("counts start at 1");

  const fs::path dir = fs::temp_directory_path() / ("quennick-bench-station-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "firmware.bin").string();
  if (!test_support::WriteFirmwareImage(image, {.size = 838860})) die("cannot write " + image);
  int mac = 0;

  // 1. Plug to first request.
  {
    Station st(dir / "plugs", image);
    std::vector<double> delays;
    for (int i = 0; i < plugs; ++i) {
      auto sim = plug(st, "ttyUSB0", false, ++mac);
      const auto plugged = Clock::now();  // the link is made as Start returns
      while (sim->GetStats().requests == 0 && sim->GetStats().syncRequests == 0) {
        if (Clock::now() - plugged > 30s) die("no request");
        std::this_thread::sleep_for(200us);
      }
      delays.push_back(duration<double>(Clock::now() - plugged).count());
      st.AwaitUnits(static_cast<std::size_t>(i + 1));
      sim->Stop();  // unplugged
    }
    std::printf("station: plug to first request over %d plugs (goal: within 0.5 s)\n", plugs);
    std::printf("  median %.3f s, slowest %.3f s\n", median(delays), *std::max_element(delays.begin(), delays.end()));
    std::fflush(stdout);
  }

  // 2 and 3. One unit alone, then N plugged within a second, on the line model.
  {
    Station st(dir / "parallel", image);
    auto one = plug(st, "ttyUSB0", true, ++mac);
    st.AwaitUnits(1);
    const double alone = st.Units()[0]["seconds"].get<double>();
    const double busy = duration<double>(one->GetStats().busy).count();
    std::printf("station: one unit, 838860 bytes at 460800 baud on the line model\n");
    std::printf("  unit %.3f s, modelled busy %.3f s, waits and overhead %.3f s\n", alone, busy, alone - busy);

    std::vector<std::unique_ptr<devsim::Simulator>> sims;
    const double cpu0 = st.CpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < ports; ++i) {
      sims.push_back(plug(st, "ttyUSB" + std::to_string(10 + i), true, ++mac));
      std::this_thread::sleep_for(milliseconds(900 / ports));  // all within a second
    }
    const auto end = st.AwaitUnits(static_cast<std::size_t>(ports) + 1);
    const double cpu = st.CpuSeconds() - cpu0;
    const double wall = duration<double>(end - start).count();
    double slowest = 0, failed = 0;
    const auto all = st.Units();
    for (std::size_t i = 1; i < all.size(); ++i) {
      slowest = std::max(slowest, all[i]["seconds"].get<double>());
      failed += all[i]["ok"] != true;
    }
    std::printf("station: %d units plugged within a second, line model\n", ports);
    std::printf("  slowest unit %.3f s, one alone %.3f s: ratio %.4f (target <= 1.15)%s\n", slowest, alone,
                slowest / alone, failed ? "  SOME FAILED" : "");
    std::printf("  station CPU %.3f s over %.3f s: %.1f %% of one core (target < 10 %%)\n", cpu, wall,
                100 * cpu / wall);
    std::fflush(stdout);
  }

  // 4. The soak: `slots` places at the bench, each plugged, flashed and unplugged in turn.
  {
    Station st(dir / "soak", image);
    std::vector<std::unique_ptr<devsim::Simulator>> at(static_cast<std::size_t>(slots));
    Station::Resources early{}, half{}, late{};
    int plugged = 0;
    std::size_t done = 0;
    const auto start = Clock::now();
    const double cpu0 = st.CpuSeconds();
    while (done < static_cast<std::size_t>(units)) {
      for (int s = 0; s < slots && plugged < units; ++s) {
        if (at[static_cast<std::size_t>(s)]) continue;
        at[static_cast<std::size_t>(s)] = plug(st, "ttyUSB" + std::to_string(s), false, ++mac);
        ++plugged;
      }
      st.AwaitUnits(done + 1);
      const auto finished = st.Units();
      for (std::size_t i = done; i < finished.size(); ++i) {
        const std::string port = finished[i]["port"];
        for (int s = 0; s < slots; ++s)
          if (port == st.Dev("ttyUSB" + std::to_string(s))) at[static_cast<std::size_t>(s)].reset();  // unplugged
      }
      const std::size_t before = done;
      done = finished.size();
      const auto sample = [&] {
        auto r = st.Now();
        r.busy = plugged - static_cast<long>(done);
        return r;
      };
      if (before < 20 && done >= 20) early = sample();
      if (before < static_cast<std::size_t>(units) / 2 && done >= static_cast<std::size_t>(units) / 2) half = sample();
    }
    // The last units unplugged, the station idle again.
    std::this_thread::sleep_for(500ms);
    late = st.Now();
    if (early.threads == 0) early = late;
    if (half.threads == 0) half = late;
    std::size_t failed = 0;
    for (const auto& u : st.Units()) failed += u["ok"] != true;
    const double wall = duration<double>(Clock::now() - start).count();
    std::printf(
        "station soak: %d units, %d at a time, plugged, flashed, unplugged (%zu failed) in %.1f s, CPU %.1f s\n", units,
        slots, failed, wall, st.CpuSeconds() - cpu0);
    // Idle, the station has three threads (main, signals, port watcher); each busy unit adds one, and
    // its port.
    std::printf("  after 20 units: %ld threads, %ld descriptors, %ld KB resident (%ld busy)\n", early.threads,
                early.descriptors, early.rssKb, early.busy);
    std::printf("  after %d units: %ld threads, %ld descriptors, %ld KB resident (%ld busy)\n", units / 2, half.threads,
                half.descriptors, half.rssKb, half.busy);
    std::printf("  after %d units: %ld threads, %ld descriptors, %ld KB resident (idle; target: no growth)\n", units,
                late.threads, late.descriptors, late.rssKb);
  }
  fs::remove_all(dir);
  return 0;
}
