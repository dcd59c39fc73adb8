// quennick-flash --watch: a flashing station over a device tree of its own, receivers "plugged in" by
// linking simulators into its dev folder and "unplugged" by taking them away.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "devsim.h"
#include "esp32/command.h"
#include "firmware/firmware.h"
#include "station_support.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;

// Everything the terminal has been sent so far, added to `screen`.
const std::string& readScreen(int master, std::string& screen) {
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  return screen;
}

// A receiver there before the start is left alone and said so; three plugged one after another are
// each flashed, heard starting and recorded; Ctrl-C with nothing busy ends it with the summary, 0.
TEST(Station, ReceiversPluggedOneAfterAnotherAreFlashedAndRecorded) {
  TempDir dir;
  Station st(dir);
  auto before = st.Plug("ttyUSB0", 0);
  st.Start();
  EXPECT_TRUE(st.Err().contains(st.Dev("ttyUSB0") + ": plugged in before the station started, left alone")) << st.Err();
  // The image is compressed once, for every receiver to come (random bytes: written plain).
  EXPECT_TRUE(st.Err().contains("\nCompressing firmware...\n✓ Compressed firmware - 838860 bytes to ")) << st.Err();
  EXPECT_LT(st.Err().find("Compressing firmware..."), st.Err().find("Watching for receivers")) << st.Err();

  std::vector<std::unique_ptr<devsim::Simulator>> sims;
  for (int i = 1; i <= 3; ++i) {
    sims.push_back(st.Plug("ttyUSB" + std::to_string(i), i));
    const Json u = st.Unit(static_cast<std::size_t>(i));
    SCOPED_TRACE(u.dump());
    EXPECT_EQ(u["port"], st.Dev("ttyUSB" + std::to_string(i)));
    EXPECT_EQ(u["mac"], macText(i));
    EXPECT_EQ(u["result"], "flashed");
    EXPECT_EQ(u["started"]["version"], "1.0.0");
    EXPECT_TRUE(Holds(*sims.back(), st.Data()));
  }
  EXPECT_EQ(before->GetStats().requests, 0);  // never touched

  const auto o = st.Stop();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.contains("Summary: 3 flashed, 0 failed, 0 unchanged  ·  ")) << o.err;
  EXPECT_TRUE(o.err.contains("\nFirmware: quennick-receiver 1.0.0\n")) << o.err;
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(o.err.contains("✓ " + st.Dev("ttyUSB" + std::to_string(i)))) << o.err;  // the log lines

  const auto rows = st.Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["result"], "flashed") << r.dump();
    EXPECT_EQ(r["start_verdict"], "started") << r.dump();
  }
}

// The file is read once, at the start: a release copied over it, then the file removed, changes
// nothing of what the next receivers are given or what their lines and rows name, and the log says
// so once. (A unit that read the file again would flash 1.0.1 under 1.0.0's row, then leave the
// next receiver in its loader, "failed to read firmware file".)
TEST(Station, AFileReplacedOrRemovedMidRunChangesNothingFlashedOrRecorded) {
  TempDir dir;
  Station st(dir);
  st.Start();
  const std::string sha = firmware::Sha256Hex(st.Data()), md5 = firmware::Md5Hex(st.Data());
  std::vector<std::unique_ptr<devsim::Simulator>> sims;
  sims.push_back(st.Plug("ttyUSB1", 1));
  ASSERT_EQ(st.Unit(1)["result"], "flashed");

  test_support::ImageSpec next;
  next.version = "1.0.1";
  const auto [file, nextData] = dir.Firmware(MinImage, 2, next);
  ASSERT_NE(nextData, st.Data());
  sims.push_back(st.Plug("ttyUSB2", 2));
  st.Unit(2);
  std::filesystem::remove(file);
  sims.push_back(st.Plug("ttyUSB3", 3));
  st.Unit(3);

  const auto units = st.Units();
  ASSERT_EQ(units.size(), 3u);
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(units[i].dump());
    EXPECT_EQ(units[i]["result"], "flashed");
    EXPECT_EQ(units[i]["firmware"]["version"], "1.0.0");
    EXPECT_EQ(units[i]["md5"], md5);
    EXPECT_EQ(units[i]["started"]["version"], "1.0.0");
    EXPECT_TRUE(Holds(*sims[i], st.Data()));
  }
  const std::string said =
      " changed on disk: still flashing quennick-receiver 1.0.0 as judged at start; restart the "
      "station to use the new file\n";
  const std::string err = st.Err();
  const auto at = err.find(file + said);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(said, at + said.size()), std::string::npos) << "said twice: " << err;

  const auto o = st.Stop();
  EXPECT_EQ(o.status, 0) << o.err;
  const auto rows = st.Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["firmware_version"], "1.0.0") << r.dump();
    EXPECT_EQ(r["file_sha256"], sha) << r.dump();
    EXPECT_EQ(r["file_md5"], md5) << r.dump();
  }
}

// Unplugged mid-write: that unit ends failed, "unplugged", its row interrupted, while the other is
// flashed untouched; plugged in again it is flashed again from the start. The session failed: 1.
TEST(Station, UnpluggedMidWriteEndsUnpluggedWhileAnotherGoesOn) {
  TempDir dir;
  Station st(dir);
  st.Start();
  auto victim = st.Plug("ttyUSB0", 1, heldAtBlock(5));
  auto other = st.Plug("ttyUSB1", 2);
  ASSERT_TRUE(PollUntil([&] {
    const auto s = victim->GetStats();
    return s.packetsWritten + s.blocksWritten >= 4;
  }));
  victim->Stop();  // the line breaks and the node goes, as a cable pulled

  // The two end in either order (the other may finish first on a loaded machine).
  st.Unit(2);
  const auto units = st.Units();
  ASSERT_GE(units.size(), 2u);
  const bool victimFirst = units[0]["port"] == st.Dev("ttyUSB0");
  const Json first = units[victimFirst ? 0 : 1], second = units[victimFirst ? 1 : 0];
  EXPECT_EQ(first["port"], st.Dev("ttyUSB0")) << first.dump();
  EXPECT_EQ(first["result"], "failed");
  EXPECT_EQ(first["error"], "unplugged");
  EXPECT_EQ(first["mac"], macText(1));
  EXPECT_EQ(second["port"], st.Dev("ttyUSB1")) << second.dump();
  EXPECT_EQ(second["result"], "flashed");
  EXPECT_TRUE(Holds(*other, st.Data()));

  auto again = st.Plug("ttyUSB0", 1);  // a fresh flash: the receiver lost its image half-written
  const Json third = st.Unit(3);
  EXPECT_EQ(third["port"], st.Dev("ttyUSB0")) << third.dump();
  EXPECT_EQ(third["result"], "flashed");
  EXPECT_TRUE(Holds(*again, st.Data()));

  const auto o = st.Stop();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(o.err.contains("  unplugged\n")) << o.err;
  EXPECT_TRUE(o.err.contains("Summary: 2 flashed, 1 failed, 0 unchanged")) << o.err;
  const auto rows = st.Rows();
  ASSERT_EQ(rows.size(), 3u);
  const Json& unplugged = victimFirst ? rows[2] : rows[1];  // newest first
  EXPECT_EQ(unplugged["result"], "interrupted") << unplugged.dump();
  EXPECT_EQ(unplugged["error"], "unplugged") << unplugged.dump();
}

// Names come and go for a receiver being written: one sorting after the name it started under (the
// watcher keeps the first), one sorting before (the watcher now shows that one), the start name taken
// away, then the name shown taken away while a third stays. One receiver: one unit, under the name it
// started with, flashed, one row; the log says what it is called now.
TEST(Station, NamesComingAndGoingMidWriteLeaveOneUnit) {
  TempDir dir;
  Station st(dir);
  st.Start();
  devsim::Options held;
  held.faults.delayBlock = 5;
  held.faults.delay = 2s;  // within the block's timeout: the write goes on once the names have changed
  auto sim = st.Plug("ttyUSB_slot5", 1, held);
  ASSERT_TRUE(PollUntil([&] { return sim->GetStats().blocksWritten >= 4; }));
  const std::string pty = sim->PtyPath(), start = st.Dev("ttyUSB_slot5");
  std::filesystem::create_symlink(pty, st.Dev("ttyUSB_slot9"));
  std::filesystem::create_symlink(pty, st.Dev("ttyUSB_slot1"));
  const std::string renamed = "  " + start + "  now named ";
  ASSERT_TRUE(PollUntil([&] { return st.Err().contains(renamed + st.Dev("ttyUSB_slot1") + ": the same receiver"); }))
      << st.Err();
  std::filesystem::remove(start);
  std::filesystem::remove(st.Dev("ttyUSB_slot1"));
  ASSERT_TRUE(PollUntil([&] { return st.Err().contains(renamed + st.Dev("ttyUSB_slot9") + ": the same receiver"); }))
      << st.Err();
  ASSERT_TRUE(st.Units().empty()) << "the names changed after the write: " << st.Out();

  const Json u = st.Unit(1);
  EXPECT_EQ(u["port"], start) << u.dump();
  EXPECT_EQ(u["result"], "flashed") << u.dump();
  EXPECT_TRUE(Holds(*sim, st.Data()));
  const auto o = st.Stop();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Lines(o.out).size(), 1u) << o.out;
  EXPECT_TRUE(o.err.contains("✓ " + start)) << o.err;
  EXPECT_TRUE(o.err.contains("  (now " + st.Dev("ttyUSB_slot9") + ")\n")) << o.err;
  EXPECT_TRUE(o.err.contains("Summary: 1 flashed, 0 failed, 0 unchanged")) << o.err;
  const auto rows = st.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["result"], "flashed") << rows[0].dump();
  EXPECT_EQ(rows[0]["port"], start) << rows[0].dump();
}

// A receiver that crashes after the restart fails, with the receiver's own line; a receiver flashed
// here, unplugged and plugged in again is not written twice: its MD5 is asked, it is restarted and
// heard, "already flashed".
TEST(Station, FailedStartFailsAndAReceiverPluggedAgainIsAlreadyFlashed) {
  test_support::RealStarts realStarts;  // the panic comes after the information block
  TempDir dir;
  Station st(dir);
  st.Start();
  devsim::Options panics;
  panics.start.kind = devsim::StartCase::PanicLoop;
  auto crashing = st.Plug("ttyACM0", 1, panics);
  const Json failed = st.Unit(1);
  EXPECT_EQ(failed["result"], "failed") << failed.dump();
  EXPECT_TRUE(failed["error"].get<std::string>().contains("panic")) << failed.dump();

  auto good = st.Plug("ttyACM1", 2);
  EXPECT_EQ(st.Unit(2)["result"], "flashed");
  const auto pty = good->PtyPath();
  std::filesystem::remove(st.Dev("ttyACM1"));  // unplugged
  ASSERT_TRUE(PollUntil([&] { return st.Err().contains(st.Dev("ttyACM1") + "  unplugged\n"); })) << st.Err();
  // Plugged in again: the same receiver, its flash as it was.
  std::filesystem::create_symlink(pty, st.Dev("ttyACM1"));
  const Json again = st.Unit(3);
  EXPECT_EQ(again["port"], st.Dev("ttyACM1")) << again.dump();
  EXPECT_EQ(again["result"], "unchanged");
  EXPECT_EQ(again["mac"], macText(2));
  EXPECT_EQ(again["started"]["version"], "1.0.0");
  const auto stats = good->GetStats();
  EXPECT_EQ(stats.opcodes[devsim::OP_FLASH_DEFL_BEGIN] + stats.flashBegins, 1);  // written once only
  EXPECT_EQ(stats.md5s, 3);  // asked before the write, after it, and when plugged in again

  const auto o = st.Stop();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(o.err.contains("already flashed")) << o.err;
  EXPECT_TRUE(o.err.contains("Summary: 1 flashed, 1 failed, 1 unchanged")) << o.err;
}

// Ended while a receiver is being written, by SIGTERM (a service manager) or SIGHUP (the terminal
// gone): that upload stops as after Ctrl-C, its row interrupted, one summary, exit 130.
TEST(Station, EndedWithAPortBusyStopsItAndSummarises) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    Station st(dir);
    st.Start();
    auto busy = st.Plug("ttyUSB3", 3, heldAtBlock(5));
    ASSERT_TRUE(PollUntil([&] { return busy->GetStats().packetsWritten + busy->GetStats().blocksWritten >= 4; }));
    const auto o = st.Stop(signal);
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_TRUE(o.err.contains("Summary: 0 flashed, 0 failed, 0 unchanged")) << o.err;
    EXPECT_TRUE(o.err.ends_with("✗ Interrupted; left unfinished: " + st.Dev("ttyUSB3") + "\n")) << o.err;
    const auto units = Lines(o.out);
    ASSERT_EQ(units.size(), 1u) << o.out;
    EXPECT_EQ(Json::parse(units[0])["result"], "interrupted");
    const auto rows = st.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["result"], "interrupted");
  }
}

// On a terminal: the busy receiver's live line and the status line below, redrawn in place; the
// unit's log line stays above them; at the end the live lines go, the summary follows, the cursor is
// shown again.
TEST(Station, TerminalViewKeepsLogLinesAboveTheLiveOnes) {
  TempDir dir;
  Station st(dir);
  OnTerminal t({QUENNICK_FLASH_BIN, "--watch", dir.File("firmware.bin")}, 250, 24);  // the test's paths are long
  std::string screen;
  const auto read = [&] { return readScreen(t.master, screen); };
  ASSERT_TRUE(PollUntil([&] { return read().contains("waiting for receivers"); })) << screen;
  auto sim = st.Plug("ttyUSB0", 4);
  ASSERT_TRUE(PollUntil([&] { return read().contains("% "); })) << screen;  // its live line, under way
  ASSERT_TRUE(PollUntil([&] { return read().contains("Station: 1 flashed, 0 failed, 0 unchanged"); })) << screen;
  ::kill(t.pid, SIGINT);
  auto [rest, status] = t.Finish();
  screen += rest;
  EXPECT_EQ(status, 0) << screen;
  EXPECT_TRUE(screen.contains("  ✓ " + st.Dev("ttyUSB0"))) << screen;
  EXPECT_TRUE(screen.contains(macText(4) + "  flashed   ")) << screen;
  EXPECT_TRUE(screen.contains("\x1b[2A\r\x1b[J")) << screen;  // the live line and the status line, redrawn
  const auto summary = screen.rfind("Summary: 1 flashed, 0 failed, 0 unchanged");
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_TRUE(screen.substr(0, summary).ends_with("\x1b[J\x1b[?25h")) << screen;  // the live lines taken away first
}

// The terminal narrowed from 160 columns to 40 while a receiver is written: the screen is cleared and
// drawn again whole, the lines said before above the live ones; the receiver's line keeps its
// percentage and step (its long name cut at the start) and the status line its counts, none wider
// than the terminal.
TEST(Station, TerminalNarrowedIsDrawnAgainWhole) {
  TempDir dir;
  Station st(dir);
  OnTerminal t({QUENNICK_FLASH_BIN, "--watch", dir.File("firmware.bin")}, 160, 24);
  std::string screen;
  const auto read = [&] { return readScreen(t.master, screen); };
  ASSERT_TRUE(PollUntil([&] { return read().contains("waiting for receivers"); })) << screen;
  devsim::Options held;
  held.faults.delayBlock = 5;
  held.faults.delay = 2s;
  auto sim = st.Plug("ttyUSB0", 4, held);
  ASSERT_TRUE(PollUntil([&] { return sim->GetStats().blocksWritten >= 4; }));
  const std::size_t before = read().size();
  winsize narrow{};
  narrow.ws_col = 40;
  narrow.ws_row = 24;
  ASSERT_EQ(::ioctl(t.master, TIOCSWINSZ, &narrow), 0);

  const std::string clear = "\x1b[H\x1b[2J";
  std::size_t at = std::string::npos;
  const std::string end = " unchanged\r\n";  // the terminal's line ends
  ASSERT_TRUE(PollUntil([&] {
    at = read().find(clear, before);
    return at != std::string::npos && screen.find(end, at) != std::string::npos;
  })) << screen.substr(before);
  std::string drawing = screen.substr(at + clear.size(), screen.find(end, at) + end.size() - at - clear.size());
  std::erase(drawing, '\r');
  EXPECT_TRUE(drawing.contains("Watching for receivers (")) << drawing;  // said before, drawn again
  const auto lines = Lines(drawing);
  ASSERT_GE(lines.size(), 2u) << drawing;
  EXPECT_EQ(lines.back(), "0 flashed, 0 failed, 0 unchanged") << drawing;
  const std::string live = lines[lines.size() - 2];
  EXPECT_TRUE(live.starts_with("…")) << live;
  EXPECT_TRUE(live.contains("%  Writing block ")) << live;
  const auto columns = std::ranges::count_if(live, [](char c) { return (c & 0xC0) != 0x80; });
  EXPECT_LE(columns, 39) << "wider than the terminal: " << live;

  ASSERT_TRUE(PollUntil([&] { return read().contains("1 flashed, 0 failed, 0 unchanged"); })) << screen.substr(at);
  ::kill(t.pid, SIGINT);
  EXPECT_EQ(t.Finish().second, 0);
}

// A normal run's view is the station's: narrowed during a long erase, when no port has news, its
// terminal is drawn again whole at once, not only once the blocks come.
TEST(RunView, TerminalNarrowedDuringAnEraseIsDrawnAgainWhole) {
  TempDir dir;
  const auto file = dir.Firmware(MinImage).first;
  devsim::Options o;
  o.faults.delayCommand = esp32::ESP_FLASH_BEGIN;
  o.faults.delay = 3s;
  auto sim = devsim::Simulator::Start(o);
  ASSERT_TRUE(sim) << sim.error().Text();
  OnTerminal t({QUENNICK_FLASH_BIN, "--no-compress", "--no-records", (*sim)->PortPath(), file}, 160, 24);
  std::string screen;
  ASSERT_TRUE(PollUntil([&] { return readScreen(t.master, screen).contains("Erasing flash"); })) << screen;
  const std::size_t before = screen.size();
  winsize narrow{};
  narrow.ws_col = 40;
  narrow.ws_row = 24;
  ASSERT_EQ(::ioctl(t.master, TIOCSWINSZ, &narrow), 0);
  ASSERT_TRUE(PollUntil([&] {
    return readScreen(t.master, screen).find("\x1b[H\x1b[2J", before) != std::string::npos;
  })) << screen.substr(before);
  EXPECT_EQ((*sim)->GetStats().blocksWritten, 0) << "drawn again only once the write went on";
  const auto [rest, status] = t.Finish();
  EXPECT_EQ(status, 0) << screen + rest;
}

}  // namespace
}  // namespace quennick::e2e
