#pragma once
// A flashing station (quennick-flash --watch) under test: a device tree of its own, receivers
// "plugged in" by linking simulators into its dev folder and "unplugged" by taking them away.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devsim.h"
#include "e2e_support.h"

namespace quennick::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::array<std::uint8_t, 6> macOf(int n) { return {0x24, 0x0A, 0xC4, 0x00, 0x00, static_cast<std::uint8_t>(n)}; }
inline std::string macText(int n) {
  char t[24];
  std::snprintf(t, sizeof t, "24:0a:c4:00:00:%02x", n);
  return t;
}

// A receiver whose write stops at block (or packet) N: its answer held back long enough for the
// test to pull it out or end the station meanwhile.
inline devsim::Options heldAtBlock(std::uint32_t n) {
  devsim::Options o;
  o.faults.delayBlock = n;
  o.faults.delay = 20s;
  return o;
}

// A station on a tree of its own: dev/ for the nodes, sys/class/tty (empty: the receivers are
// simulators, linked into dev/ as a udev rule would link them).
class Station {
 public:
  explicit Station(const TempDir& dir, std::vector<std::string> options = {}) : dir_(dir) {
    std::filesystem::create_directories(dir.File("tree/dev"));
    std::filesystem::create_directories(dir.File("tree/sys/class/tty"));
    ::setenv("QUENNICK_DEV_ROOT", dir.File("tree/dev").c_str(), 1);
    ::setenv("QUENNICK_SYS_ROOT", dir.File("tree/sys").c_str(), 1);
    std::tie(file_, data_) = dir.Firmware(MinImage);
    options_ = std::move(options);
  }
  ~Station() {
    if (sp_.pid > 0 && !ended_) {
      ::kill(sp_.pid, SIGKILL);
      WaitProgram(sp_);
    }
  }

  std::string Dev(const std::string& name) const { return dir_.File("tree/dev/" + name); }
  const Bytes& Data() const { return data_; }

  // A receiver that is there before the station starts, or plugged in while it runs.
  std::unique_ptr<devsim::Simulator> Plug(const std::string& name, int mac, devsim::Options o = {}) {
    o.linkPath = Dev(name);
    o.mac = macOf(mac);
    auto s = devsim::Simulator::Start(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  void Start() {
    std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--watch", "--json"};
    args.insert(args.end(), options_.begin(), options_.end());
    args.push_back(file_);
    sp_ = SpawnProgram(dir_, args);
    ASSERT_TRUE(PollUntil([&] { return Err().contains("Watching for receivers"); })) << Err();
  }

  // Started with its standard output on a pipe, for a test that must act the moment a unit's JSON
  // line is written; the pipe's reading end (the test's to close).
  int StartPiped() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--watch", "--json"};
    args.insert(args.end(), options_.begin(), options_.end());
    args.push_back(file_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    sp_ = {-1, dir_.File("stdout"), dir_.File("stderr")};
    std::fflush(nullptr);
    sp_.pid = ::fork();
    if (sp_.pid == 0) {
      const int err = ::open(sp_.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ClearStationEnvironment();
      ::setenv("XDG_STATE_HOME", dir_.File("state").c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    EXPECT_TRUE(PollUntil([&] { return Err().contains("Watching for receivers"); })) << Err();
    return fds[0];
  }

  // The station's journal, for a test that holds its lock.
  std::string JournalPath() const { return dir_.File("state/quennick/flash-records.sqlite3"); }

  // Sends a signal and goes on (Stop waits for the end).
  void Signal(int signal) const { ::kill(sp_.pid, signal); }

  std::string Out() const { return Slurp(sp_.outPath); }
  std::string Err() const { return Slurp(sp_.errPath); }

  // The units finished so far, one JSON object each.
  std::vector<Json> Units() const {
    std::vector<Json> out;
    for (const auto& l : Lines(Out())) out.push_back(Json::parse(l));
    return out;
  }
  // Waits for the n-th finished unit; its object.
  Json Unit(std::size_t n) const {
    EXPECT_TRUE(PollUntil([&] { return Units().size() >= n; })) << Out() << Err();
    auto units = Units();
    return units.size() >= n ? units[n - 1] : Json();
  }

  Outcome Stop(int signal = SIGINT) {
    ::kill(sp_.pid, signal);
    ended_ = true;
    return WaitProgram(sp_);
  }

  // The journal's rows, newest first (with --records URL: the shared database's). Run with output
  // files of their own: the station's are in use.
  std::vector<Json> Rows(std::vector<std::string> options = {}) const {
    std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--history", "--json", "--records-db",
                                     dir_.File("state/quennick/flash-records.sqlite3")};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_.File("history.out");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_WRONLY);
      if (fd < 0 || null < 0 || ::dup2(fd, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
      ClearStationEnvironment();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<Json> rows;
    for (const auto& l : Lines(Slurp(out))) rows.push_back(Json::parse(l));
    return rows;
  }

 private:
  const TempDir& dir_;
  std::string file_;
  Bytes data_;
  std::vector<std::string> options_;
  Spawned sp_;
  bool ended_ = false;
};

}  // namespace quennick::e2e
