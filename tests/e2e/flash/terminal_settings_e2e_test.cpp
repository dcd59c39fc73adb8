// quennick-flash gives every line it opened back as it found it, as `stty` shows it: after a flash,
// a failure, Ctrl-C and a polite kill.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "devsim.h"
#include "e2e_support.h"

namespace quennick::e2e {
namespace {

// `stty -g` of the terminal: every setting, in the form stty takes back.
std::string stty(const std::string& path) {
  std::string out;
  if (std::FILE* p = ::popen(("stty -g -F " + path + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(TerminalSettings, EveryWayOutLeavesTheLineAsSttyShowedIt) {
  TempDir dir;
  auto [file, data] = dir.Firmware(MinImage, 3);
  const struct {
    const char* name;
    int signal;  // sent once some blocks are written; 0 for none
    devsim::Options sim;
    int status;
  } cases[] = {
      {"flashed", 0, {}, 0},
      {"failed", 0,
       [] {
         devsim::Options o;
         o.faults.failBlock = 5;
         return o;
       }(),
       1},
      {"Ctrl-C", SIGINT,
       [] {
         devsim::Options o;
         o.line.enabled = true;  // a real line's pace: the signal comes mid-write
         o.line.sectorEraseMs = 1;
         return o;
       }(),
       130},
      {"a polite kill", SIGTERM,
       [] {
         devsim::Options o;
         o.line.enabled = true;  // a real line's pace: the signal comes mid-write
         o.line.sectorEraseMs = 1;
         return o;
       }(),
       130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = devsim::Simulator::Start(c.sim);
    ASSERT_TRUE(sim) << sim.error().Text();
    // A terminal as a person leaves it: cooked, echoing, at 9600 baud.
    const std::string path = (*sim)->PtyPath();
    ASSERT_EQ(std::system(("stty -F " + path + " sane 9600 2>&1").c_str()), 0);
    const std::string before = stty(path);
    ASSERT_FALSE(before.empty());
    Sims sims;
    sims.push_back(std::move(*sim));
    auto sp = SpawnProgram(dir, FlashArgs(sims, file));
    if (c.signal) {
      ASSERT_TRUE(PollUntil([&] { return sims[0]->GetStats().blocksWritten > 5; }));
      ::kill(sp.pid, c.signal);
    }
    const auto o = WaitProgram(sp);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(stty(path), before);
  }
}

}  // namespace
}  // namespace quennick::e2e
