#include "ports/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "port_tree.h"

namespace quennick::ports {
namespace {

using namespace std::chrono_literals;
using test_support::PortTree;
using Clock = std::chrono::steady_clock;

std::string Text(const std::vector<PortChange>& changes, const PortTree& t) {
  std::string s;
  const std::string dev = t.Dev("");
  for (const auto& c : changes) {
    std::string name = c.path.starts_with(dev) ? c.path.substr(dev.size()) : c.path;
    s += (c.kind == PortChange::Appeared ? "+" : "-") + name + " ";
  }
  return s;
}

// The changes reported until `enough` of them came or the deadline passed; then, to be sure nothing
// more comes of what was done, whatever else arrives within a short moment.
std::vector<PortChange> Collect(PortWatcher& w, std::size_t enough, std::chrono::milliseconds limit = 10s) {
  std::vector<PortChange> all;
  const auto deadline = Clock::now() + limit;
  while (all.size() < enough && Clock::now() < deadline) {
    auto more = w.Wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    all.insert(all.end(), more.begin(), more.end());
  }
  auto late = w.Wait(150ms);
  all.insert(all.end(), late.begin(), late.end());
  return all;
}

std::unique_ptr<PortWatcher> Watch(const PortTree& t) {
  auto w = PortWatcher::Start(t.Roots());
  EXPECT_TRUE(w) << w.error().Text();
  return w ? std::move(*w) : nullptr;
}

// What is there at the start is Present() and never reported; a simulator linked in appears, its link
// removed vanishes; names the port list leaves out (no USB name, no terminal behind) give nothing.
TEST(PortWatcher, ReportsLinksToSimulatorsComingAndGoing) {
  PortTree t;
  t.AddHardware("ttyUSB0");
  t.AddHardware("ttyS0", "4");
  auto w = Watch(t);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Present(), std::vector<std::string>{t.Dev("ttyUSB0")});
  EXPECT_EQ(w->Sources(), "inotify");

  t.AddSimulator("ttyUSB9");
  t.Link("ttyUSB7", "/dev/null");  // no terminal behind it
  t.AddSimulator("ttyS9");         // a terminal, but not a USB name
  EXPECT_EQ(Text(Collect(*w, 1), t), "+ttyUSB9 ");
  EXPECT_EQ(w->Present(), (std::vector<std::string>{t.Dev("ttyUSB0"), t.Dev("ttyUSB9")}));

  std::filesystem::remove(t.Dev("ttyUSB9"));
  EXPECT_EQ(Text(Collect(*w, 1), t), "-ttyUSB9 ");
  EXPECT_EQ(w->Present(), std::vector<std::string>{t.Dev("ttyUSB0")});
}

// One entry per device, as the port list: a udev alias beside its kernel node is no second port, and
// a device with only links is reported under its first. A name that now leads to another device is a
// port that vanished and another that appeared.
TEST(PortWatcher, FoldsAliasesAndSeesANameMovedToAnotherDevice) {
  PortTree t;
  auto w = Watch(t);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Present().empty());

  t.AddHardware("ttyACM0");
  t.AddAlias("ttyUSB_slot1", t.Dev("ttyACM0"));
  EXPECT_EQ(Text(Collect(*w, 1), t), "+ttyACM0 ");

  const std::string sim = t.AddSimulator("ttyUSB_b");
  t.Link("ttyUSB_a", sim);  // a second link to the same simulator, first in name order
  auto changes = Collect(*w, 1);
  // Made in two steps, the two links may be seen one at a time: the device ends under its first name.
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().path, t.Dev("ttyUSB_a")) << Text(changes, t);
  EXPECT_EQ(changes.back().kind, PortChange::Appeared);

  // The first name is moved to another terminal (replaced at once, as a rename does): the first
  // simulator is now known by its other link.
  const std::string other = t.AddSimulator("spare");
  std::filesystem::create_symlink(other, t.Dev("tmp-link"));
  std::filesystem::rename(t.Dev("tmp-link"), t.Dev("ttyUSB_a"));
  changes = Collect(*w, 3);
  EXPECT_EQ(Text(changes, t), "-ttyUSB_a +ttyUSB_a +ttyUSB_b ");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_NE(changes[0].device, changes[1].device);
}

// Unplugged and plugged in again before the watcher looks: the same name, and the same device number
// (the kernel gives a USB adapter plugged in again its number back, a new pseudo-terminal may take
// the last one's), yet a port that vanished and came back.
TEST(PortWatcher, SeesAQuickReplugUnderTheSameNameAndNumber) {
  PortTree t;
  const std::string pty = t.AddSimulator("ttyUSB9");
  auto w = Watch(t);
  ASSERT_TRUE(w);
  std::filesystem::remove(t.Dev("ttyUSB9"));
  t.Link("ttyUSB9", pty);
  EXPECT_EQ(Text(Collect(*w, 2), t), "-ttyUSB9 +ttyUSB9 ");
}

// Wake() ends a Wait at once, from another thread; a wait with nothing happening returns nothing.
TEST(PortWatcher, WakeEndsAWait) {
  PortTree t;
  auto w = Watch(t);
  ASSERT_TRUE(w);
  const auto start = Clock::now();
  std::jthread waker([&] {
    std::this_thread::sleep_for(50ms);
    w->Wake();
  });
  EXPECT_TRUE(w->Wait(60s).empty());
  EXPECT_LT(Clock::now() - start, 30s);
}

// A device directory that cannot be read is an error, as for the port list.
TEST(PortWatcher, MissingDeviceDirectoryIsAnError) {
  auto w = PortWatcher::Start({.dev = "/nonexistent-quennick/dev", .sys = "/nonexistent-quennick/sys"});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("failed to watch serial ports: open /nonexistent-quennick/dev: "))
      << w.error().Text();
}

}  // namespace
}  // namespace quennick::ports
