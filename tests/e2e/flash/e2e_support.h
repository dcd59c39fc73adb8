#pragma once
// Shared by the end-to-end tests: firmware files in a temporary folder, and an upload run on a worker
// thread the way the upload page runs it, with every message time-stamped as it arrives.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/redraw.h"
#include "core/upload_message.h"
#include "devsim.h"
#include "esp32/command.h"
#include "esp32/start_watch.h"
#include "esp32/uploader.h"
#include "firmware_image.h"
#include "flashing/job.h"
#include "real_starts.h"

namespace quennick::e2e {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The smallest image the size limits take: 820 blocks, the last one short.
inline constexpr std::size_t MinImage = 838'860;

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    path_ = std::filesystem::temp_directory_path() / ("quennick-e2e-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // An application image the receiver would start (its segments' bytes random, C0 and DB among them,
  // so that framing is exercised), written to firmware.bin.
  std::pair<std::string, Bytes> Firmware(std::size_t size, unsigned seed = 1, test_support::ImageSpec spec = {}) const {
    spec.size = size;
    spec.seed = seed;
    const Bytes data = test_support::MakeFirmwareImage(spec);
    const auto path = File("firmware.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return {path, data};
  }

 private:
  std::filesystem::path path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A program started without a shell, its output going to files (not a terminal).
// In a child about to run a program: the station's own record settings (the factory database's URL,
// libpq's PG* variables) are no test's, so the programs under test never see them; a test that needs
// one sets it after this.
inline void ClearStationEnvironment() {
  ::unsetenv("QUENNICK_RECORDS_URL");
  std::vector<std::string> pg;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with("PG")) pg.emplace_back(*e, std::strcspn(*e, "="));
  for (const auto& name : pg) ::unsetenv(name.c_str());
}

struct Spawned {
  pid_t pid = -1;
  std::string outPath, errPath;
};

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string out, err;
};

// As `nobody` when asked (root passes by a port's exclusive hold, so a busy port needs an ordinary user).
inline Spawned SpawnProgram(const TempDir& dir, std::vector<std::string> args, bool asNobody = false) {
  Spawned sp{-1, dir.File("stdout"), dir.File("stderr")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sp.pid = ::fork();
  if (sp.pid == 0) {
    const int out = ::open(sp.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(sp.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // quennick-flash keeps its record journal in the test's folder (one `nobody` may write in), never
    // in the home of whoever runs the tests.
    ClearStationEnvironment();
    const std::string state = dir.File(asNobody ? "nobody-state" : "state");
    if (asNobody && ::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) ::_exit(126);
    if (asNobody && ::chown(state.c_str(), 65534, 65534) != 0) ::_exit(126);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return sp;
}

inline Outcome WaitProgram(const Spawned& sp) {
  Outcome o;
  if (sp.pid > 0) {
    int st = 0;
    ::waitpid(sp.pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  o.out = Slurp(sp.outPath);
  o.err = Slurp(sp.errPath);
  return o;
}

inline Outcome RunProgram(const TempDir& dir, std::vector<std::string> args, bool asNobody = false) {
  return WaitProgram(SpawnProgram(dir, std::move(args), asNobody));
}

// Polls `ready` until it holds or the deadline passes.
inline bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Received {
  core::UploadMessage msg;
  Clock::time_point at;
};

// Runs an upload of a file read at its step (UploadSingleFile's) on a worker; the test thread takes
// the messages as the frame loop would.
struct UploadRun {
  core::Status result;
  esp32::UploadOutcome outcome;
  std::vector<Received> messages;
  int redraws = 0;

  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& r : messages)
      if (r.msg.Type == core::MsgStatus) out.push_back(r.msg.Status);
    return out;
  }
  int Progresses() const {
    int n = 0;
    for (const auto& r : messages) n += r.msg.Type == core::MsgProgress;
    return n;
  }
  Clock::time_point TimeOf(const std::string& status) const {
    for (const auto& r : messages)
      if (r.msg.Status == status) return r.at;
    return {};
  }
  std::string Error() const { return result ? "(success)" : result.error().Text(); }
};

// What a test may make of the frame loop; both are optional.
struct UploadHooks {
  // Sees every message as it is taken off the queue.
  std::function<void(const core::UploadMessage&)> onMessage;
  // Asked before every drain; while it says true the loop takes nothing, like a window that stopped
  // drawing frames.
  std::function<bool(const core::UploadQueue&)> stalled;
  // How the driver opens the port; serial::Open when empty.
  serial::PortOpener openPort;
  // Write an image the receiver will not start (as quennick-flash --force does).
  bool acceptAnyImage = false;
  // Write it compressed (and plain once more if the device refuses the stream).
  bool compress = false;
  // Listening after the restart: the window (0: not at all), whether a start must be seen, and
  // where what was heard goes.
  std::chrono::milliseconds startWindow = esp32::START_WINDOW;
  bool expectStart = false;
  esp32::StartResult* start = nullptr;
  // Ask the device first, and only restart a receiver that holds the image already.
  bool skipSame = false;
  // Before the loader, how long the receiver is listened to for what it runs (0: not at all).
  std::chrono::milliseconds beforeWindow{0};
};

inline UploadRun Upload(const std::string& port, const std::string& file, int attempt = 1,
                        const UploadHooks& hooks = {}) {
  using namespace std::chrono_literals;
  UploadRun run;
  auto chan = core::NewUploadChannel();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::uint64_t signals = 0;
  core::Window window{[&] {
    {
      std::lock_guard lock(mu);
      ++signals;
    }
    cv.notify_one();
  }};
  std::thread worker([&] {
    esp32::UploadOptions options;
    if (hooks.openPort) options.openPort = hooks.openPort;
    options.compress = hooks.compress;
    options.startWindow = hooks.startWindow;
    options.expectStart = hooks.expectStart;
    options.skipSame = hooks.skipSame;
    options.beforeWindow = hooks.beforeWindow;
    flashing::Job job{.port = port,
                      .firmware = esp32::ReadAtUpload(file, hooks.acceptAnyImage),
                      .attempt = attempt,
                      .options = options};
    esp32::Cancel cancel;  // never triggered
    auto o = flashing::Run(job, chan, &window, cancel).outcome;
    if (hooks.start && o.start.verdict != esp32::StartVerdict::Undecided) *hooks.start = o.start;
    std::lock_guard lock(mu);
    run.result = o.result;
    run.outcome = std::move(o);
    done = true;
    cv.notify_one();
  });
  auto take = [&] {
    while (auto m = chan->TryReceive()) {
      if (hooks.onMessage) hooks.onMessage(*m);
      run.messages.push_back({std::move(*m), Clock::now()});
    }
  };
  std::uint64_t seen = 0;
  for (;;) {
    bool finished;
    {
      std::unique_lock lock(mu);
      // A stalled loop is asked again now and then: a full queue sends no redraw request.
      cv.wait_for(lock, 10ms, [&] { return signals != seen || done; });
      seen = signals;
      finished = done;
    }
    if (hooks.stalled && hooks.stalled(*chan)) continue;
    take();
    if (finished) break;
  }
  worker.join();
  take();
  std::lock_guard lock(mu);
  run.redraws = static_cast<int>(signals);
  return run;
}

// quennick-flash on a pseudo-terminal of the given size, as a person at a terminal runs it.
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
  std::string stateDir;

  OnTerminal(std::vector<std::string> args, unsigned short cols, unsigned short rows) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    char tmpl[] = "/tmp/quennick-tty-state-XXXXXX";
    if (::mkdtemp(tmpl)) stateDir = tmpl;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ClearStationEnvironment();
      // The record journal in a folder of the test's, never the home of whoever runs the tests.
      ::setenv("XDG_STATE_HOME", stateDir.c_str(), 1);
      ::setenv("TERM", "xterm", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Everything it drew until it ended, and its exit status (-1 when killed).
  std::pair<std::string, int> Finish() {
    std::string screen;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) screen.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    return {screen, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  ~OnTerminal() {
    if (!stateDir.empty()) std::filesystem::remove_all(stateDir);
  }
};

// How the read step names the generator's default image.
inline const std::string DefaultImageNamed = " (quennick-receiver 1.0.0 · built Dec 15 2026 14:00)";

// The messages of an upload that went through: the statuses up to the erase, then one progress
// message for each block, numbered from 1.
inline void ExpectStatusesThenProgress(const UploadRun& run, std::size_t size, int blocks) {
  char range[64];
  std::snprintf(range, sizeof range, "(0x10000 to 0x%zx, %zu bytes)", 0x10000 + size, size);
  const std::vector<std::string> statuses = {
      "Connecting to bootloader...",
      "✓ Connected to bootloader",
      "Changing baud rate to 460800...",
      "✓ Changed baud rate to 460800",
      "Configuring SPI flash...",
      "✓ Configured SPI flash",
      "Reading firmware file...",
      "✓ Read firmware file - " + std::to_string(size) + " bytes" + DefaultImageNamed,
      std::string("Erasing flash ") + range + "...",
      std::string("✓ Erased flash region ") + range};
  // Six statuses after the blocks: verifying, writing, resetting, and listening, each with its check.
  ASSERT_EQ(run.messages.size(), 16u + 2u + static_cast<std::size_t>(blocks));
  for (std::size_t i = 0; i < run.messages.size(); ++i) {
    const auto& m = run.messages[i].msg;
    SCOPED_TRACE(i);
    if (i < 10) {
      ASSERT_EQ(m.Type, core::MsgStatus);
      ASSERT_EQ(m.Status, statuses[i]);
    } else if (i < 10 + static_cast<std::size_t>(blocks)) {
      ASSERT_EQ(m.Type, core::MsgProgress);
      ASSERT_EQ(m.Progress, static_cast<std::int64_t>(i - 9));
      ASSERT_EQ(m.Total, blocks);
    }
  }
}

// Whether the simulator's flash holds `data` from where the upload writes it.
inline bool Holds(const devsim::Simulator& sim, const std::vector<std::uint8_t>& data) {
  const auto flash = sim.Flash();
  return std::equal(data.begin(), data.end(), flash.begin() + esp32::FLASH_OFFSET);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One port's own lines of quennick-flash's output, in their order, without the "PORT: " before each:
// the ports' lines interleave however the threads ran, each port's own never.
inline std::string PortLines(const std::string& out, const std::string& port) {
  std::string mine;
  for (const auto& l : Lines(out))
    if (l.starts_with(port + ": ")) mine += l.substr(port.size() + 2) + "\n";
  return mine;
}

// The port's line of quennick-flash's summary (ports are padded to the longest name), "" when there
// is none.
inline std::string SummaryOf(const std::string& out, const std::string& port) {
  const auto at = out.find("Summary: ");
  if (at == std::string::npos) return "";
  for (const auto& l : Lines(out.substr(at)))
    if (l.starts_with("✓ " + port + " ") || l.starts_with("✗ " + port + " ")) return l;
  return "";
}

// A start expected and not seen says how long the receiver was listened to: the window asked for,
// stretched from the last line the receiver printed. How late the ROM's lines come after the reset
// depends on the machine's load, so any listening from `asked` seconds up to the cap reads here as
// `asked` ("within 3.1 s" as "within 3 s"); a listening shorter than asked, or past the cap, stays.
inline std::string AsListenedFor(std::string text, const std::string& asked) {
  static constexpr std::string_view Lead = "nothing telling within ";
  const double cap = std::chrono::duration<double>(esp32::START_WINDOW_CAP).count();
  for (auto at = text.find(Lead); at != std::string::npos; at = text.find(Lead, at + 1)) {
    const auto from = at + Lead.size();
    const auto end = text.find(" s of the reset", from);
    if (end == std::string::npos) break;
    const std::string number = text.substr(from, end - from);
    char* stop = nullptr;
    const double listened = std::strtod(number.c_str(), &stop);
    if (number.empty() || *stop || listened < std::strtod(asked.c_str(), nullptr) || listened >= cap) continue;
    text.replace(from, end - from, asked);
  }
  return text;
}

using Sims = std::vector<std::unique_ptr<devsim::Simulator>>;

#ifdef QUENNICK_FLASH_BIN
// quennick-flash's command line: the options, every simulator's port, then the file.
inline std::vector<std::string> FlashArgs(const Sims& sims, const std::string& file,
                                          std::vector<std::string> options = {}) {
  std::vector<std::string> args = {QUENNICK_FLASH_BIN};
  args.insert(args.end(), options.begin(), options.end());
  for (const auto& sim : sims) args.push_back(sim->PortPath());
  args.push_back(file);
  return args;
}
#endif

// A client spoken straight to the simulator's ROM: reset, synchronised, flash attached (at the writing
// speed when `fast`); each command's outcome as text, "ok" or the error.
struct RomClient {
  std::unique_ptr<devsim::Simulator> sim;
  serial::PortPtr port;
  esp32::Uploader u;

  explicit RomClient(bool fast) {
    auto s = devsim::Simulator::Start({});
    EXPECT_TRUE(s);
    sim = std::move(*s);
    auto p = serial::Open(sim->PortPath(), esp32::ROM_BAUD);
    EXPECT_TRUE(p) << p.error().Text();
    port = std::move(*p);
    (void)port->SetReadTimeout(std::chrono::milliseconds(500));
    u.port = port.get();
    u.updateChan = core::NewUploadChannel();
    EXPECT_TRUE(u.connectToBootloader());
    if (fast) {
      EXPECT_TRUE(u.changeBaud(esp32::FLASH_BAUD, ""));
    }
    EXPECT_TRUE(u.spiAttach(""));
  }

  std::string run(std::uint8_t op, const esp32::Bytes& data, std::uint8_t chk = 0) {
    auto r = u.command(op, data, chk, esp32::DEFAULT_TIMEOUT);
    return r ? "ok" : r.error().Text();
  }
};

}  // namespace quennick::e2e
