// No row lost to the way a run ends: a hang-up (the terminal closed) and a kill end it as Ctrl-C does,
// with each port's row written "interrupted"; a closed output pipe never ends it; a second Ctrl-C
// still writes the rows while another process holds the journal's lock for a while.
#include <signal.h>

#include "records/journal.h"
#include "records_support.h"

namespace quennick::e2e {
namespace {

std::string journalOf(const TempDir& dir) { return dir.File("state/quennick/flash-records.sqlite3"); }

// How the program's output is connected.
enum class Output { Terminal, Files, ClosedPipe };

struct Child {
  pid_t pid = -1;
  int master = -1;  // the terminal's other end, for Output::Terminal
  // The exit status, -1 when a signal ended it.
  int Wait() const {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

Child spawn(const TempDir& dir, std::vector<std::string> args, Output output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int pipeFds[2] = {-1, -1};
  if (output == Output::ClosedPipe) {
    EXPECT_EQ(::pipe(pipeFds), 0);
  }
  std::fflush(nullptr);
  c.pid = output == Output::Terminal ? ::forkpty(&c.master, nullptr, nullptr, nullptr) : ::fork();
  if (c.pid == 0) {
    if (output != Output::Terminal) {
      const int out =
          output == Output::Files ? ::open(dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : pipeFds[1];
      const int err = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    }
    ClearStationEnvironment();
    ::setenv("XDG_STATE_HOME", dir.File("state").c_str(), 1);
    ::setenv("TERM", "xterm", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (output == Output::ClosedPipe) {
    ::close(pipeFds[0]);  // nobody reads: the first line written meets a broken pipe
    ::close(pipeFds[1]);
  }
  return c;
}

bool signalPending(pid_t pid, int sig) {
  const auto status = Slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("ShdPnd:");
  return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (sig - 1)));
}

// A hang-up (the terminal's other end closed, as when a terminal window or an SSH session goes) and
// a kill, in the middle of two uploads: the program ends as after Ctrl-C, exit 130, and each port has
// its row, "interrupted".
TEST(RunEnd, HangUpAndKillWriteEveryRowInterrupted) {
  for (const bool hangUp : {true, false}) {
    SCOPED_TRACE(hangUp ? "hang-up" : "kill");
    TempDir dir;
    const auto file = appImage(dir);
    devsim::Options slow;
    slow.line.enabled = true;  // a real line's pace: some seconds per image
    slow.line.sectorEraseMs = 1;
    Sims sims = startSims(2, 0, slow);
    const Child c = spawn(dir, FlashArgs(sims, file), hangUp ? Output::Terminal : Output::Files);
    ASSERT_TRUE(
        PollUntil([&] { return std::ranges::all_of(sims, [](auto& s) { return s->GetStats().blocksWritten > 10; }); }));
    if (hangUp) {
      ::close(c.master);
    } else {
      ::kill(c.pid, SIGTERM);
    }
    EXPECT_EQ(c.Wait(), 130);
    const auto rows = history(dir, {});
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      EXPECT_EQ(r["result"], "interrupted") << r.dump();
      EXPECT_TRUE(r["error"].get<std::string>().ends_with("interrupted")) << r.dump();
    }
  }
}

// Standard output a pipe nobody reads (a script's reader that went away): the upload goes on to the
// end, its row written, exit 0.
TEST(RunEnd, ClosedOutputPipeNeverEndsTheRun) {
  TempDir dir;
  const auto file = appImage(dir);
  Sims sims = startSims(1);
  const Child c = spawn(dir, FlashArgs(sims, file), Output::ClosedPipe);
  EXPECT_EQ(c.Wait(), 0) << Slurp(dir.File("stderr"));
  const auto rows = history(dir, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["result"], "flashed");
}

// A second Ctrl-C while another process holds the journal's write lock for three seconds (within
// the moment the rows are given): the program waits for the lock, writes both rows "interrupted",
// and leaves with 130.
TEST(RunEnd, SecondCtrlCStillWritesTheRowsWaitingForTheLock) {
  TempDir dir;
  const auto file = appImage(dir);
  ASSERT_TRUE(records::Journal::Open(journalOf(dir)));
  devsim::Options stuck;
  stuck.faults.stallAtBlock = 10;  // a write the receiver never takes: only the second Ctrl-C ends it
  Sims sims = startSims(2, 0, stuck);
  const Child c = spawn(dir, FlashArgs(sims, file), Output::Files);
  ASSERT_TRUE(
      PollUntil([&] { return std::ranges::all_of(sims, [](auto& s) { return s->GetStats().blocksWritten == 11; }); }));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(journalOf(dir).c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ::kill(c.pid, SIGINT);
  ASSERT_TRUE(PollUntil([&] { return !signalPending(c.pid, SIGINT); }));
  ::kill(c.pid, SIGINT);
  const auto second = Clock::now();
  // The lock is held for three seconds: a fixed span is the case here, not a guess at a delay.
  std::this_thread::sleep_until(second + std::chrono::seconds(3));
  EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_EQ(c.Wait(), 130) << Slurp(dir.File("stderr"));
  // Written as the lock was let go, not abandoned: the rows below say so; this, that it ended soon after.
  EXPECT_LT(Clock::now() - second, std::chrono::seconds(10));
  const auto rows = history(dir, {});
  ASSERT_EQ(rows.size(), 2u) << Slurp(dir.File("stderr"));
  for (const auto& r : rows) EXPECT_EQ(r["result"], "interrupted") << r.dump();
}

}  // namespace
}  // namespace quennick::e2e
