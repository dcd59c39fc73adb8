#include "station.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "esp32/advice.h"
#include "esp32/cancel.h"
#include "port_job.h"
#include "ports/watcher.h"
#include "records/shared_db.h"
#include "report.h"
#include "retry.h"
#include "serial/port.h"
#include "signals.h"
#include "station_view.h"
#include "summary.h"

namespace quennick::flash {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A failed upload whose port is still listed waits this long for the port to vanish: an unplugged
// cable breaks the line a moment before the device node goes.
constexpr auto UnplugGrace = 300ms;
constexpr const char* UnpluggedText = "unplugged";
// Rows go to the shared database a moment after a unit ends (so that units ending together go in one
// push); while it cannot be reached they are tried again as RetrySchedule says.
constexpr auto SendAfter = 2s;

std::string wallClock() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// What tells a file replaced, rewritten or removed: its device and inode, size and modification time.
struct FileStatus {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  bool operator==(const FileStatus& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStatus StatusOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// One receiver being flashed, stopped on its own when it is unplugged. It keeps the name it started
// under (its report's port) whatever names its device is given or loses meanwhile.
struct Unit : PortJob {
  using PortJob::PortJob;
  dev_t device = 0;
  std::string named;  // the name the watcher knows its device by now
  esp32::Cancel cancel;
  TimePoint plugged{};
  // From the main thread: the port went away while it was flashed, and came back (`backPath`).
  bool vanished = false;
  bool back = false;
  dev_t backDevice = 0;
  std::string backPath;
};

// What the watcher's changes mean to the station. The watcher folds a device's names into the one
// that sorts first, so a name made for a device that sorts before the one shown, or the name shown
// taken away while another stays, reads as that name vanished and the other appeared, in the same
// look, the same device behind both: one receiver renamed, neither unplugged nor plugged in.
struct PortEvent {
  enum Kind { Appeared, Vanished, Renamed };
  Kind kind;
  std::string path;  // Renamed: the new name
  std::string from;  // Renamed: the name it had
  dev_t device = 0;
};

std::vector<PortEvent> portEvents(const std::vector<ports::PortChange>& changes) {
  std::vector<PortEvent> out;
  std::vector<bool> taken(changes.size(), false);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (taken[i]) continue;
    const auto& c = changes[i];
    if (c.kind == ports::PortChange::Appeared) {
      out.push_back({PortEvent::Appeared, c.path, "", c.device});
      continue;
    }
    std::size_t j = i + 1;
    for (; c.device != 0 && j < changes.size(); ++j) {
      const auto& d = changes[j];
      if (!taken[j] && d.kind == ports::PortChange::Appeared && d.device == c.device && d.path != c.path) break;
    }
    if (c.device != 0 && j < changes.size()) {
      taken[j] = true;
      out.push_back({PortEvent::Renamed, changes[j].path, c.path, c.device});
    } else {
      out.push_back({PortEvent::Vanished, c.path, "", c.device});
    }
  }
  return out;
}

class Station {
 public:
  Station(const Args& args, firmware::FirmwarePtr firmware, RunRecords* records)
      : args_(args), firmware_(std::move(firmware)), records_(records), view_(args.json) {}

  int Run();

 private:
  void onStop();
  void onAbandon();
  void watchPorts();
  void sendRecords();
  void appeared(const PortEvent& c, TimePoint now);
  void vanished(const PortEvent& c);
  void renamed(const PortEvent& c);
  Unit* unitNamed(const std::string& path);
  void startUnit(const std::string& path, dev_t device, TimePoint now);
  void noticeFileChange();
  void announce();
  void retire(Unit& u, TimePoint now, bool stopping, bool abandoned);
  void stopThreads(std::thread& watching, std::thread& sending, bool abandoned);
  void upload(Unit& u);
  void finish(Unit& u, TimePoint now);
  std::vector<const PortReport*> busy() const;
  int conclude(bool abandoned);

  const Args& args_;
  const firmware::FirmwarePtr firmware_;  // read and judged once: what every receiver gets
  FileStatus fileAtStart_;
  bool fileChangeSaid_ = false;
  RunRecords* records_;
  esp32::UploadOptions options_;  // with the image compressed once, before any receiver
  StationView view_;
  std::unique_ptr<ports::PortWatcher> watcher_;

  Hub hub_;
  std::vector<ports::PortChange> changes_;
  bool stopping_ = false;  // Ctrl-C, SIGTERM, SIGHUP: no new unit, the busy ones stopped
  bool abandon_ = false;   // a second one: no more waiting for them
  bool busyAtStop_ = false;
  bool watcherDone_ = false;
  // The sender's thread: rows to send, when, and what it has to say (a line for the log).
  bool sendWanted_ = false;
  bool senderDone_ = false;
  TimePoint sendAt_{};
  std::vector<std::string> senderSays_;
  // By the name each started under (a new receiver may come under a name a busy unit's device has
  // since lost); changed under the hub's lock by the main thread.
  std::multimap<std::string, std::unique_ptr<Unit>> units_;

  StationTally tally_;
  std::size_t portWidth_ = 12;
  std::set<std::string> seenPorts_;  // every port flashed in this session
  TimePoint started_{};
  Ending ending_;
};

void Station::onStop() {
  {
    std::lock_guard lock(hub_.mu);
    if (stopping_) return;
    stopping_ = true;
    // A unit whose upload has ended is no longer busy, even before the main thread has taken its end.
    busyAtStop_ = std::ranges::any_of(units_, [](const auto& u) { return !u.second->done; });
    for (auto& [port, u] : units_) u->cancel.Trigger();
    ++hub_.news;
  }
  hub_.wake.notify_all();
}

void Station::onAbandon() {
  {
    std::lock_guard lock(hub_.mu);
    abandon_ = true;
  }
  hub_.wake.notify_all();
}

// The watcher's thread: every change handed to the main thread as it comes.
void Station::watchPorts() {
  for (;;) {
    {
      std::lock_guard lock(hub_.mu);
      if (stopping_ || watcherDone_) return;
    }
    auto changes = watcher_->Wait(1h);
    if (changes.empty()) continue;
    {
      std::lock_guard lock(hub_.mu);
      changes_.insert(changes_.end(), changes.begin(), changes.end());
      ++hub_.news;
    }
    hub_.wake.notify_all();
  }
}

// The sender's thread: while the station runs, each unit's row goes to the shared database soon
// after it is written, on a connection of its own to the journal, so that a server slow to answer
// never holds up a receiver. What is still waiting at the end goes with the summary.
void Station::sendRecords() {
  auto journal = records::Journal::Open(records_->JournalPath());
  if (!journal) return;  // the end's push says what is wrong
  bool failing = false;
  RetrySchedule schedule;
  std::unique_lock lock(hub_.mu);
  for (;;) {
    const auto due = [&] { return senderDone_ || (sendWanted_ && SteadyClock::now() >= sendAt_); };
    while (!due()) {
      if (sendWanted_) {
        hub_.wake.wait_until(lock, sendAt_);
      } else {
        hub_.wake.wait(lock);
      }
    }
    if (senderDone_) return;
    sendWanted_ = false;
    lock.unlock();
    const auto pushed = records::Push(*journal, *args_.recordsUrl);
    lock.lock();
    const std::string where = records::MaskConnection(*args_.recordsUrl);
    if (pushed.error && !failing) {
      // The server's message on the line as it came, but on one line.
      senderSays_.push_back(wallClock() + "  Records: " + std::to_string(pushed.waiting) +
                            (pushed.waiting == 1 ? " row" : " rows") + " waiting (" + OneLine(pushed.error->Text()) +
                            "); tried again, at most a minute apart");
    } else if (!pushed.error && failing) {
      senderSays_.push_back(wallClock() + "  Records: taken by " + where + " again");
    }
    failing = pushed.error.has_value();
    if (const auto retry = schedule.After(failing)) {
      sendWanted_ = true;
      sendAt_ = SteadyClock::now() + *retry;
    }
    ++hub_.news;
    hub_.wake.notify_all();
  }
}

// The unit whose device the watcher knows by `path` now (the hub's lock held).
Unit* Station::unitNamed(const std::string& path) {
  for (auto& [port, u] : units_)
    if (u->named == path) return u.get();
  return nullptr;
}

void Station::appeared(const PortEvent& c, TimePoint now) {
  {
    std::lock_guard lock(hub_.mu);
    for (auto& [port, u] : units_) {
      // Another name for a receiver still there: it is one receiver, and its unit goes on. (The same
      // name again is the receiver plugged in again.)
      if (c.device != 0 && u->device == c.device && !u->vanished && u->named != c.path) {
        u->named = c.path;
        return;
      }
    }
    if (Unit* u = unitNamed(c.path)) {
      // Back while its last upload still winds down: flashed again once that has ended.
      u->back = true;
      u->backDevice = c.device;
      u->backPath = c.path;
      return;
    }
  }
  startUnit(c.path, c.device, now);
}

void Station::vanished(const PortEvent& c) {
  // A log (no terminal) says when a port the station flashed goes, as it says when one comes.
  if (!view_.Terminal() && seenPorts_.contains(c.path)) view_.Say(wallClock() + "  " + Escaped(c.path) + "  unplugged");
  {
    std::lock_guard lock(hub_.mu);
    Unit* u = unitNamed(c.path);
    if (!u) return;
    u->back = false;
    if (u->done || u->device != c.device) return;
    u->vanished = true;
    u->cancel.Trigger();
  }
  hub_.wake.notify_all();
}

// A device known by another name now: nothing starts and nothing ends; a busy unit goes on under the
// name it started with, and the log says what the receiver is called now.
void Station::renamed(const PortEvent& c) {
  if (seenPorts_.contains(c.from)) seenPorts_.insert(c.path);
  std::string busyAs;
  {
    std::lock_guard lock(hub_.mu);
    for (auto& [port, u] : units_) {
      if (u->named != c.from || u->device != c.device || u->vanished) continue;
      u->named = c.path;
      if (!u->done) busyAs = port;
      break;
    }
  }
  if (!busyAs.empty())
    view_.Say(wallClock() + "  " + Escaped(busyAs) + "  now named " + Escaped(c.path) +
              ": the same receiver, its flash goes on");
}

void Station::startUnit(const std::string& path, dev_t device, TimePoint now) {
  auto u = std::make_unique<Unit>(path, firmware_, "waiting", args_.force);
  u->device = device;
  u->named = path;
  u->plugged = now;
  portWidth_ = std::max(portWidth_, Escaped(path).size());
  seenPorts_.insert(path);
  Unit* unit = u.get();
  {
    std::lock_guard lock(hub_.mu);
    if (stopping_) return;
    units_.emplace(path, std::move(u));
  }
  if (!view_.Terminal()) view_.Say(wallClock() + "  " + Escaped(path) + "  plugged in: flashing");
  noticeFileChange();
  unit->thread = std::thread([this, unit] { upload(*unit); });
  view_.Changed();
}

// On the unit's own thread: the same job as a normal run's, the receiver's MD5 asked first.
void Station::upload(Unit& u) {
  auto end = u.Upload(hub_, options_, u.cancel);
  std::unique_lock lock(hub_.mu);
  // A broken line is most often a cable pulled: the device node goes a moment later.
  if (!end.Ok() && !stopping_) hub_.wake.wait_for(lock, UnplugGrace, [&] { return u.vanished || stopping_; });
  // Stopped with the station, or cut short by the cable: not the receiver's failure.
  end.cancelled = !end.Ok() && (stopping_ || u.vanished);
  u.end = std::move(end);
  u.done = true;
  ++hub_.news;
  lock.unlock();
  hub_.wake.notify_all();
}

// A unit's end in its report, its log line, its JSON object and its row.
void Station::finish(Unit& u, TimePoint now) {
  auto& r = u.report;
  {
    std::lock_guard lock(hub_.mu);
    u.Finish(u.plugged, now, esp32::PlugInAgain);
    if (u.done && u.vanished) {
      r.ok = false;
      r.unchanged = false;
      r.interrupted = false;
      r.error = UnpluggedText;
      r.advice.reset();
    }
  }
  ending_.Add(r);
  if (!r.interrupted) tally_.Add(r);
  // Known by another name now: the line names the one it started under, and the new one after.
  view_.Say(UnitLogLine(r, wallClock(), portWidth_) + (u.named != r.port ? "  (now " + Escaped(u.named) + ")" : ""));
  if (!r.ok && !r.interrupted && r.advice && r.error != UnpluggedText) view_.Say("  " + *r.advice);
  if (args_.json) {
    std::printf("%s\n", JsonLine(r, args_.file).c_str());
    std::fflush(stdout);
  }
  if (records_) {
    if (r.error == UnpluggedText) {
      // The row of an attempt cut short by the cable says so: interrupted, unplugged.
      records_->Keep(u.job, u.end, [](records::Record& row) {
        row.result = records::ResultInterrupted;
        row.error = UnpluggedText;
      });
    } else {
      records_->Keep(u.job, u.end);
    }
    if (args_.recordsUrl) {
      {
        std::lock_guard lock(hub_.mu);
        if (!sendWanted_) sendAt_ = SteadyClock::now() + SendAfter;
        sendWanted_ = true;
      }
      hub_.wake.notify_all();
    }
  }
  view_.Changed();
}

// The file the station was started with is read no more: a release copied over it, or the file
// removed, changes nothing of what is flashed or recorded. Said once, when a receiver comes.
void Station::noticeFileChange() {
  if (fileChangeSaid_ || StatusOf(args_.file) == fileAtStart_) return;
  fileChangeSaid_ = true;
  const std::string name = firmware_->Project()
                               ? firmware::ApplicationName(*firmware_->Project(), *firmware_->Version())
                               : std::string("the bytes read");
  view_.Say(wallClock() + "  " + Escaped(args_.file) + " changed on disk: still flashing " + name +
            " as judged at start; restart the station to use the new file");
}

std::vector<const PortReport*> Station::busy() const {
  std::vector<const PortReport*> out;
  for (const auto& [port, u] : units_) out.push_back(&u->report);
  return out;
}

// What the station says before it watches: the firmware, the stream compressed once, the ports
// already there (flashed too with --all).
void Station::announce() {
  fileAtStart_ = StatusOf(args_.file);
  view_.Say(FirmwareLine(firmware_->Image()) + " (" + std::to_string(firmware_->Size()) + " bytes, " +
            Escaped(args_.file) + ")");
  options_ = JobOptions(args_);
  options_.skipSame = true;  // the receiver's MD5 asked first
  options_.deflPlan = CompressOnce(*firmware_, args_.compress, [this](const std::string& line) { view_.Say(line); });
  view_.Say("Watching for receivers (" + watcher_->Sources() + "); Ctrl-C ends the station");
  for (const auto& port : watcher_->Present()) {
    if (args_.all) continue;
    view_.Say(Escaped(port) + ": plugged in before the station started, left alone (--all flashes it too)");
  }
  if (args_.all) {
    for (const auto& port : watcher_->Present()) {
      struct stat st {};
      startUnit(port, ::stat(port.c_str(), &st) == 0 ? st.st_rdev : 0, SteadyClock::now());
    }
  }
}

// A unit's end taken: it leaves the list, its thread joined (an abandoned one is left to the
// process's end, which closes its port), and a receiver plugged in again meanwhile starts afresh.
void Station::retire(Unit& u, TimePoint now, bool stopping, bool abandoned) {
  std::unique_ptr<Unit> gone;
  {
    std::lock_guard lock(hub_.mu);
    auto it = std::ranges::find_if(units_, [&](const auto& e) { return e.second.get() == &u; });
    gone = std::move(it->second);
    units_.erase(it);
  }
  // An abandoned thread is left to the process's end, which closes its port.
  if (gone->thread.joinable()) {
    if (abandoned) {
      gone->thread.detach();
      (void)gone.release();  // its thread still uses it
    } else {
      gone->thread.join();
    }
  }
  if (gone && gone->back && !stopping) startUnit(gone->backPath, gone->backDevice, now);
}

// The watcher's and the sender's threads told to end, and waited for unless the station was abandoned.
void Station::stopThreads(std::thread& watching, std::thread& sending, bool abandoned) {
  {
    std::lock_guard lock(hub_.mu);
    watcherDone_ = true;
    senderDone_ = true;
  }
  hub_.wake.notify_all();
  watcher_->Wake();
  if (sending.joinable()) {
    if (abandoned) {
      sending.detach();
    } else {
      sending.join();  // a push under way ends within the database's timeouts
    }
  }
  if (abandoned) {
    watching.detach();
  } else {
    watching.join();
  }
}

int Station::Run() {
  // The signals are taken before any other thread starts, so that every one of them blocks them.
  SignalWatcher signals([this] { onStop(); }, [this] { onAbandon(); }, [this] { view_.RestoreCursor(); });
  auto watcher = ports::PortWatcher::Start(PortRoots());
  if (!watcher) {
    view_.End();
    std::fprintf(stderr, "quennick-flash: %s\n", watcher.error().Text().c_str());
    return 2;
  }
  watcher_ = std::move(*watcher);
  started_ = SteadyClock::now();
  tally_.started = started_;

  announce();
  std::thread watching([this] { watchPorts(); });
  std::thread sending;
  if (records_ && args_.recordsUrl) sending = std::thread([this] { sendRecords(); });

  std::uint64_t seen = 0;
  bool abandoned = false;
  for (;;) {
    std::vector<ports::PortChange> changes;
    std::vector<Unit*> ended;
    std::vector<std::string> said;
    bool stopping;
    {
      std::unique_lock lock(hub_.mu);
      hub_.wake.wait_until(lock, view_.WakeBy(), [&] { return hub_.news != seen || abandon_; });
      seen = hub_.news;
      changes.swap(changes_);
      said.swap(senderSays_);
      stopping = stopping_;
      abandoned = abandon_;
      for (auto& [port, u] : units_) {
        if (u->done || abandoned) ended.push_back(u.get());
        u->TakeMac(view_);
      }
    }
    for (const auto& line : said) view_.Say(line);
    const auto now = SteadyClock::now();
    if (!stopping) {
      for (const auto& e : portEvents(changes)) {
        if (e.kind == PortEvent::Vanished) {
          vanished(e);
        } else if (e.kind == PortEvent::Renamed) {
          renamed(e);
        } else {
          appeared(e, now);
        }
      }
    }
    {
      std::lock_guard lock(hub_.mu);
      for (auto& [port, u] : units_) u->Drain(view_, now);
    }
    for (Unit* u : ended) {
      finish(*u, now);
      retire(*u, now, stopping, abandoned);
    }
    bool idle;
    {
      std::lock_guard lock(hub_.mu);
      idle = units_.empty();
    }
    if (abandoned || (stopping && idle)) break;
    view_.Refresh(busy(), tally_);
  }

  stopThreads(watching, sending, abandoned);
  view_.End();
  return conclude(abandoned);
}

// The session's summary: on standard output, or standard error with --json (standard output carries
// the units' objects alone); then the records, and the exit status.
int Station::conclude(bool abandoned) {
  std::FILE* out = args_.json ? stderr : stdout;
  const auto now = SteadyClock::now();
  const long long secs = static_cast<long long>(SecondsSince(started_, now));
  std::fprintf(out, "Summary: %s  ·  %lld:%02lld:%02lld\n", StationFigures(tally_, 0, now).c_str(), secs / 3600,
               secs / 60 % 60, secs % 60);
  std::fprintf(out, "%s\n", FirmwareLine(firmware_->Image()).c_str());
  std::fflush(out);
  bool busyAtStop;
  {
    std::lock_guard lock(hub_.mu);
    busyAtStop = busyAtStop_;
  }
  ending_.interrupted = busyAtStop || abandoned;
  ending_.abandoned = abandoned;
  SayInterrupted(ending_);
  // Rows go to the shared database now that the receivers are done with (a Ctrl-C is how a station ends).
  if (records_) records_->Send(false);
  return ExitStatus(ending_);
}

}  // namespace

int RunStation(const Args& args, firmware::FirmwarePtr firmware, RunRecords* records) {
  Station station(args, std::move(firmware), records);
  return station.Run();
}

}  // namespace quennick::flash
