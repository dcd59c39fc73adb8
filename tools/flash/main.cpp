// quennick-flash [options] PORT... FILE: the upload driver from the command line, for benches and
// factory scripts. The file is judged before any port is opened; every port is flashed on a thread of
// its own and one port's failure never stops the others. On a terminal each port has one live line;
// elsewhere the status lines are printed as they come, prefixed with the port when there are several.
// A summary closes the run, as text or (--json) one JSON object per port, naming the image's project and
// version and each receiver by its factory MAC. --info describes a file as the receiver's bootloader
// would see it, and flashes nothing. With --skip-same a receiver that already holds the file is only
// restarted.
// Exit status: 0 every port flashed (or unchanged), 1 any failed, 2 bad arguments or a bad file,
// 130 interrupted.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "core/firmware_file.h"
#include "core/upload_message.h"
#include "core/version.h"
#include "core/window.h"
#include "esp32/advice.h"
#include "esp32/uploader.h"
#include "ports/ports.h"
#include "report.h"

namespace {

using namespace quennick;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* USAGE =
    "usage: quennick-flash [options] PORT... FILE\n"
    "       quennick-flash [options] --all FILE\n"
    "       quennick-flash --info FILE\n"
    "Writes the firmware image FILE (.bin, 0.8 to 2.0 MB, an ESP32 application the receiver starts)\n"
    "into the receiver on each PORT, all at once.\n"
    "\n"
    "options:\n"
    "  --all          every USB serial port the uploader would list\n"
    "  --baud N       writing speed in baud (default 460800)\n"
    "  --force        flash FILE even when the receiver would not start it (never one outside the\n"
    "                 size limits); a warning says why\n"
    "  --info FILE    describe FILE one field per line and flash nothing (exit 0), or say why the\n"
    "                 receiver would not start it (exit 2)\n"
    "  --json         the summary as one JSON object per port on standard output, nothing else there\n"
    "  --skip-same    leave a receiver that already holds FILE unchanged (its MD5 asked first): no erase,\n"
    "                 no write, only a restart\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "exit status: 0 every port flashed or unchanged, 1 any port failed, 2 bad arguments or a bad file,\n"
    "130 interrupted (Ctrl-C)\n";

constexpr int MinBaud = 9600;

struct Args {
  std::vector<std::string> ports;
  std::string file;
  bool all = false;
  bool json = false;
  bool force = false;
  bool info = false;
  bool skipSame = false;
  int baud = esp32::FLASH_BAUD;
};

[[noreturn]] void badInput(const std::string& problem) {
  std::fprintf(stderr, "quennick-flash: %s\nTry 'quennick-flash --help' for more.\n", problem.c_str());
  std::exit(2);
}

int parseBaud(const std::string& text) {
  int baud = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), baud);
  if (ec != std::errc() || end != text.data() + text.size() || baud < MinBaud || !serial::IsStandardSpeed(baud))
    badInput("--baud " + text + ": not a serial port speed (one of the standard speeds from 9600 to 4000000)");
  return baud;
}

Args parseArgs(int argc, char** argv) {
  Args a;
  std::vector<std::string> positional;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (arg == "-V" || arg == "--version") {
      std::printf("quennick-flash %s\n", core::ProgramVersion);
      std::exit(0);
    } else if (arg == "--all") {
      a.all = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--force") {
      a.force = true;
    } else if (arg == "--info") {
      a.info = true;
    } else if (arg == "--skip-same") {
      a.skipSame = true;
    } else if (arg == "--baud") {
      if (i + 1 >= argc) badInput("--baud needs a speed");
      a.baud = parseBaud(argv[++i]);
    } else if (arg.starts_with("--baud=")) {
      a.baud = parseBaud(arg.substr(7));
    } else {
      badInput("unknown option " + arg);
    }
  }
  if (positional.empty()) badInput("no firmware file given");
  a.file = positional.back();
  positional.pop_back();
  if (a.file.empty()) badInput("the firmware file name is empty");
  if (a.info) {
    if (!positional.empty() || a.all) badInput("--info takes one file and no ports");
    return a;
  }
  if (a.all && !positional.empty()) badInput("--all takes no ports besides");
  if (!a.all && positional.empty()) badInput("no port given");
  a.ports = std::move(positional);
  return a;
}

// The configuration page's verdict first; then what the page does not see but reading will: a
// folder or device named .bin, a file we may not read; then the bytes, as the receiver's bootloader
// will judge them. A refusal ends the program (exit 2) before any port is opened; --force lets
// through a file that only that last judgement refuses.
core::FirmwareVerdict judgeFile(const std::string& path, bool force) {
  const auto verdict = core::JudgeFirmwareFile(path);
  auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), path.c_str());
    std::exit(2);
  };
  if (verdict.Check == core::FirmwareCheck::WrongExtension || verdict.Check == core::FirmwareCheck::NotFound)
    refuse(verdict.Text());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuse("✗ File is a directory");
  if (!verdict.IsRegular) refuse("✗ Not a regular file");
  if (!verdict.Valid()) refuse(verdict.Text());
  if (::access(path.c_str(), R_OK) != 0) refuse("✗ File cannot be read (" + serial::SystemErrorText(errno) + ")");
  const auto judged = core::JudgeFirmware(path);
  if (judged.Check == core::FirmwareCheck::NotStartable && force) {
    std::fprintf(stderr, "quennick-flash: warning: --force: flashing a file the receiver will not start (%s): %s\n",
                 judged.Problem->Cause().c_str(), path.c_str());
  } else if (!judged.Valid()) {
    refuse(judged.Text());
  }
  return judged;
}

// --info: the description, one "name: value" line per field, or the reason it would not start.
int describeFile(const std::string& path) {
  const auto judged = judgeFile(path, false);
  std::printf("file: %s\nsize: %lld bytes\n%s", path.c_str(), static_cast<long long>(judged.Size),
              core::DescribeImage(*judged.Image).c_str());
  return 0;
}

// The same device given twice, also through a link, is refused: two uploads would fight over it.
// Under two names, both are named.
void refuseDuplicates(const std::vector<std::string>& ports) {
  std::vector<std::pair<std::string, std::string>> seen;  // the device, the name it was first given by
  for (const auto& p : ports) {
    char* real = ::realpath(p.c_str(), nullptr);
    std::string key = real ? real : p;
    std::free(real);
    const auto first = std::ranges::find(seen, key, &std::pair<std::string, std::string>::first);
    if (first != seen.end())
      badInput("port " + p + " given twice" + (first->second == p ? "" : " (also as " + first->second + ")"));
    seen.emplace_back(std::move(key), p);
  }
}

// Where --all looks for ports: the machine's /dev and /sys, or the trees QUENNICK_DEV_ROOT and
// QUENNICK_SYS_ROOT name (how tests give it a machine of their own).
ports::Roots portRoots() {
  ports::Roots roots;
  if (const char* dev = std::getenv("QUENNICK_DEV_ROOT"); dev && *dev) roots.dev = dev;
  if (const char* sys = std::getenv("QUENNICK_SYS_ROOT"); sys && *sys) roots.sys = sys;
  return roots;
}

// Ctrl-C (and a polite kill) are taken by a thread of their own; every other thread blocks them.
// The first asks the uploads to stop; the second stops waiting for them: the summary is printed at
// once. Should that not happen within a moment either (a thread stuck in the system), a third signal
// or the moment's end puts the cursor back and leaves without it.
class SignalWatcher {
 public:
  SignalWatcher(std::function<void()> onFirst, std::function<void()> onSecond, std::function<void()> lastResort)
      : onFirst_(std::move(onFirst)), onSecond_(std::move(onSecond)), lastResort_(std::move(lastResort)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      for (int count = 0;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_) return;
        if (++count == 1) {
          onFirst_();
          continue;
        }
        onSecond_();
        const timespec moment{.tv_sec = 2, .tv_nsec = 0};
        while (sigtimedwait(&set_, nullptr, &moment) < 0 && errno == EINTR) {
        }
        if (stopping_) return;
        lastResort_();
        std::_Exit(130);
      }
    });
  }
  ~SignalWatcher() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::function<void()> onFirst_, onSecond_, lastResort_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// One port's upload: the worker thread writes `done`, `result`, `seconds`, `mac` and `unchanged` under
// the shared lock; the main thread alone touches `report`.
struct Worker {
  flash::PortReport report;
  core::UploadChannel chan = core::NewUploadChannel();
  bool done = false;
  bool afterCancel = false;
  std::string mac;
  bool unchanged = false;
  core::Status result;
  double seconds = 0;
  std::thread thread;
};

// Columns usable without wrapping (one spare, for terminals that wrap at the last) and rows.
std::pair<std::size_t, std::size_t> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {79, 24};
  return {ws.ws_col > 1 ? ws.ws_col - 1u : 79u, ws.ws_row > 0 ? ws.ws_row : 24u};
}

constexpr const char* ShowCursor = "\x1b[?25h";

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  if (args.info) return describeFile(args.file);
  const core::FirmwareVerdict judged = judgeFile(args.file, args.force);
  const std::int64_t fileSize = judged.Size;
  if (args.all) {
    auto found = ports::GetAvailablePorts(portRoots());
    if (!found) {
      std::fprintf(stderr, "quennick-flash: --all: %s\n", found.error().Text().c_str());
      return 2;
    }
    args.ports = std::move(*found);
  }
  refuseDuplicates(args.ports);

  // With --json standard output carries the JSON alone; what a person reads goes to standard error.
  std::FILE* view = args.json ? stderr : stdout;
  const char* term = std::getenv("TERM");
  const bool terminal = ::isatty(::fileno(view)) == 1 && !(term && std::string(term) == "dumb");
  const bool several = args.ports.size() > 1;
  std::size_t portWidth = 0;
  for (const auto& p : args.ports) portWidth = std::max(portWidth, p.size());

  std::mutex mu;
  std::condition_variable wake;
  std::uint64_t signals = 0;
  std::size_t finished = 0;
  bool abandon = false;  // a second Ctrl-C: no more waiting for the uploads
  flash::Cancel cancel;
  SignalWatcher watcher(
      [&] {
        cancel.Trigger();
        {
          std::lock_guard lock(mu);
          ++signals;
        }
        wake.notify_all();
      },
      [&] {
        {
          std::lock_guard lock(mu);
          abandon = true;
        }
        wake.notify_all();
      },
      [&] {
        if (terminal) (void)!::write(::fileno(view), ShowCursor, std::strlen(ShowCursor));
      });
  core::Window window{[&] {
    {
      std::lock_guard lock(mu);
      ++signals;
    }
    wake.notify_all();
  }};

  esp32::UploadOptions options;
  options.openPort = cancel.Opener(serial::Open);
  options.clock = &cancel;
  options.baud = args.baud;
  options.acceptAnyImage = args.force;
  options.skipSame = args.skipSame;

  const auto started = SteadyClock::now();
  std::vector<std::unique_ptr<Worker>> workers;
  for (const auto& port : args.ports) {
    auto w = std::make_unique<Worker>();
    w->report.port = port;
    w->report.step = "waiting";
    w->report.bytes = fileSize;
    if (judged.Image && judged.Image->hasDescription) {
      w->report.project = judged.Image->project;
      w->report.version = judged.Image->version;
    }
    workers.push_back(std::move(w));
  }
  for (auto& w : workers) {
    w->thread = std::thread([&, w = w.get(), port = w->report.port, chan = w->chan] {
      const auto start = SteadyClock::now();
      esp32::UploadOptions mine = options;
      bool unchanged = false;
      mine.unchanged = &unchanged;
      mine.onIdentified = [&](const std::string& mac) {
        {
          std::lock_guard lock(mu);
          w->mac = mac;
          ++signals;
        }
        wake.notify_all();
      };
      auto r = esp32::UploadSingleFile(port, args.file, chan, 1, &window, mine);
      const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
      {
        std::lock_guard lock(mu);
        w->result = std::move(r);
        w->unchanged = unchanged;
        w->seconds = secs;
        w->afterCancel = cancel.Triggered();
        w->done = true;
        ++finished;
      }
      wake.notify_all();
    });
  }

  // ---- the view ----
  std::vector<const flash::PortReport*> reports;
  for (const auto& w : workers) reports.push_back(&w->report);
  std::size_t drawnLines = 0;
  // The size is asked afresh each time, so a resized terminal is followed; the cursor goes back up by
  // what the previous drawing took.
  auto draw = [&] {
    const auto [columns, rows] = terminalSize(::fileno(view));
    std::string out;
    if (drawnLines > 0) out += "\x1b[" + std::to_string(drawnLines) + "A";
    const auto lines = flash::LiveView(reports, portWidth, columns, rows);
    for (const auto& l : lines) out += "\r\x1b[2K" + l + "\n";
    // A drawing shorter than the last (a resized terminal) leaves no stale lines below it.
    if (lines.size() < drawnLines) out += "\x1b[J";
    drawnLines = lines.size();
    std::fputs(out.c_str(), view);
    std::fflush(view);
  };
  if (terminal) {
    std::fputs("\x1b[?25l", view);  // no cursor blinking over the bars
    draw();
  }

  constexpr auto RedrawEvery = 100ms;
  auto lastDraw = SteadyClock::now();
  bool dirty = false;
  std::uint64_t seenSignals = 0;
  std::size_t seenFinished = 0;
  for (;;) {
    std::vector<Worker*> ended;
    {
      std::unique_lock lock(mu);
      const auto until = terminal && dirty ? lastDraw + RedrawEvery : SteadyClock::now() + 1s;
      wake.wait_until(lock, until, [&] { return signals != seenSignals || finished != seenFinished || abandon; });
      seenSignals = signals;
      seenFinished = finished;
      for (auto& w : workers) {
        if ((w->done || abandon) && !w->report.finished) ended.push_back(w.get());
        if (w->report.mac != w->mac) {
          w->report.mac = w->mac;
          dirty = true;
        }
      }
    }
    const auto now = SteadyClock::now();
    for (auto& w : workers) {
      while (auto m = w->chan->TryReceive()) {
        if (terminal) {
          dirty = true;
        } else if (auto line = w->report.PlainLine(*m)) {
          std::fprintf(view, "%s%s\n", several ? (w->report.port + ": ").c_str() : "", line->c_str());
        }
        w->report.Apply(*m, now);
      }
    }
    for (Worker* w : ended) {
      std::lock_guard lock(mu);
      auto& r = w->report;
      r.finished = true;
      if (!w->done) {  // abandoned while it still winds down
        r.interrupted = true;
        r.seconds = std::chrono::duration<double>(now - started).count();
      } else {
        r.ok = w->result.has_value();
        r.unchanged = r.ok && w->unchanged;
        r.seconds = w->seconds;
        if (!r.ok) {
          r.error = w->result.error().Text();
          r.advice = esp32::WhatToDo(w->result.error(), "run quennick-flash again");
          r.interrupted = w->afterCancel;
        }
      }
      dirty = true;
    }
    if (!terminal) std::fflush(view);
    const bool allDone = std::ranges::all_of(workers, [](auto& w) { return w->report.finished; });
    if (terminal && dirty && (allDone || SteadyClock::now() - lastDraw >= RedrawEvery)) {
      draw();
      lastDraw = SteadyClock::now();
      dirty = false;
    }
    if (allDone) break;
  }
  bool abandoned = false;
  {
    std::lock_guard lock(mu);
    abandoned = abandon;
  }
  // Abandoned threads are left to the process's end, which closes their ports.
  if (!abandoned)
    for (auto& w : workers) w->thread.join();
  if (terminal) std::fputs(ShowCursor, view);
  std::fflush(view);

  // ---- the summary ----
  std::size_t flashed = 0, unchanged = 0;
  for (const auto& w : workers) {
    flashed += w->report.ok && !w->report.unchanged;
    unchanged += w->report.unchanged;
  }
  if (args.json) {
    for (const auto& w : workers) std::printf("%s\n", flash::JsonLine(w->report, args.file).c_str());
  } else {
    std::printf("Summary: %zu of %zu %s flashed%s\n", flashed, workers.size(), workers.size() == 1 ? "port" : "ports",
                unchanged ? (", " + std::to_string(unchanged) + " unchanged").c_str() : "");
    for (const auto& w : workers) {
      const auto& r = w->report;
      std::printf("%s\n", flash::SummaryLine(r, portWidth).c_str());
      // The advice under a failed port's line, as the upload screen shows it under the error.
      if (!r.ok && !r.interrupted && r.advice) std::printf("  %s\n", r.advice->c_str());
    }
    std::printf("%s\n", flash::FirmwareLine(judged.Image).c_str());
  }
  std::fflush(stdout);
  std::vector<std::string> unfinished;
  for (const auto& w : workers) {
    const auto& r = w->report;
    if (r.interrupted) {
      unfinished.push_back(r.port);
    } else if (!r.ok) {
      std::fprintf(stderr, "✗ Error: %s%s\n", several ? (r.port + ": ").c_str() : "", r.error.c_str());
    }
  }
  if (cancel.Triggered()) {
    std::string names;
    for (const auto& p : unfinished) names += (names.empty() ? "" : ", ") + p;
    std::fprintf(stderr, "✗ Interrupted%s%s\n", names.empty() ? "" : "; left unfinished: ", names.c_str());
    if (abandoned) {
      std::fflush(stderr);
      std::_Exit(130);
    }
    return 130;
  }
  return flashed + unchanged == workers.size() ? 0 : 1;
}
