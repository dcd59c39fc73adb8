// Knowing the receiver, end to end: the chip identified before anything is erased, its factory MAC in
// quennick-flash's summary, JSON and live line, --skip-same leaving a receiver that holds the file
// alone, and a device listed once whatever aliases it has.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "devsim.h"
#include "e2e_support.h"
#include "firmware/firmware.h"
#include "firmware_image.h"
#include "modem_port.h"
#include "port_tree.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;
// An application image the receiver's bootloader would start, written into the folder.
std::pair<std::string, Bytes> appImage(const TempDir& dir, unsigned seed, const std::string& name = "firmware.bin") {
  test_support::ImageSpec spec;
  spec.size = MinImage;
  spec.seed = seed;
  const auto path = dir.File(name);
  EXPECT_TRUE(test_support::WriteFirmwareImage(path, spec));
  return {path, test_support::MakeFirmwareImage(spec)};
}

std::unique_ptr<devsim::Simulator> startSim(const devsim::Options& opt = {}) {
  auto s = devsim::Simulator::Start(opt);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Another chip of the family answers SYNC like an ESP32: the upload ends right after the connection
// with the chip named, before the speed change, and nothing reaches the flash. The wizard's log shows
// the two connection lines, as ever; quennick-flash reports no MAC for it.
TEST(ChipIdentity, AnotherChipIsNeverFlashed) {
  TempDir dir;
  auto [file, data] = appImage(dir, 1);
  devsim::Options s2;
  s2.chipMagic = devsim::ESP32_S2_MAGIC;
  auto sim = startSim(s2);
  ASSERT_TRUE(sim);

  auto run = Upload(sim->PortPath(), file);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.Error(), "failed to identify chip: the device is not an ESP32 (chip magic 0x000007c6)");
  EXPECT_EQ(run.Statuses(), (std::vector<std::string>{"Connecting to bootloader...", "✓ Connected to bootloader"}));

  Sims sims;
  sims.push_back(std::move(sim));
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--json"}));
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["error"], "failed to identify chip: the device is not an ESP32 (chip magic 0x000007c6)");
  EXPECT_EQ(j["result"], "failed");
  EXPECT_TRUE(j["mac"].is_null());

  const auto st = sims[0]->GetStats();
  EXPECT_EQ(st.flashBegins, 0);
  EXPECT_EQ(st.blocksWritten, 0);
  EXPECT_EQ(st.baud, 115200);  // not even the speed was changed
  EXPECT_EQ(st.readRegs, 2);   // the magic word once per attempt, the MAC never
}

// The factory MAC of each receiver: in the summary line, in the JSON object, and on the live line of
// a terminal wide enough for it.
TEST(ChipIdentity, MacInTheSummaryTheJsonAndTheLiveLine) {
  TempDir dir;
  auto [file, data] = appImage(dir, 2);
  Sims sims;
  for (const char* mac : {"24:0a:c4:00:00:01", "30:AE:A4:12:34:56"}) {
    devsim::Options opt;
    opt.mac = *devsim::ParseMac(mac);
    sims.push_back(startSim(opt));
  }
  const std::string macs[] = {"24:0a:c4:00:00:01", "30:ae:a4:12:34:56"};

  auto o = RunProgram(dir, FlashArgs(sims, file));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(SummaryOf(o.out, sims[i]->PortPath())
                    .contains("  flashed      MAC " + macs[i] + "  MD5 " + firmware::Md5Hex(data)))
        << o.out;
  }

  auto js = RunProgram(dir, FlashArgs(sims, file, {"--json"}));
  ASSERT_EQ(js.status, 0) << js.err;
  const auto objects = Lines(js.out);
  ASSERT_EQ(objects.size(), 2u) << js.out;
  for (int i = 0; i < 2; ++i) {
    const auto j = nlohmann::json::parse(objects[i]);
    EXPECT_EQ(j["port"], sims[i]->PortPath());
    EXPECT_EQ(j["mac"], macs[i]);
    EXPECT_EQ(j["result"], "flashed");
  }

  OnTerminal t(FlashArgs(sims, file), 140, 24);
  ASSERT_GE(t.pid, 0);
  const auto [screen, status] = t.Finish();
  ASSERT_EQ(status, 0) << screen;
  const auto last = screen.rfind("\x1b[2A");
  const auto finalDrawing = Lines(screen.substr(last, screen.find("\x1b[?25h", last) - last));
  ASSERT_EQ(finalDrawing.size(), 2u) << screen;
  for (int i = 0; i < 2; ++i) {
    // The ports are padded to the longest name (/dev/pts/9 beside /dev/pts/10).
    const auto& line = finalDrawing[i];
    const auto mac = line.find("  " + macs[i] + "  [####################] 100%");
    EXPECT_TRUE(mac != std::string::npos && line.find(sims[i]->PortPath() + " ") != std::string::npos &&
                line.find_first_not_of(' ', line.find(sims[i]->PortPath()) + sims[i]->PortPath().size()) == mac + 2)
        << line;
    EXPECT_TRUE(finalDrawing[i].contains("✓ done")) << finalDrawing[i];
  }
}

// --skip-same: a receiver that holds the file is asked for its MD5 and restarted, no FLASH_BEGIN;
// one that holds other bytes is flashed and verified. Summary, JSON and live line say which.
TEST(SkipSame, UnchangedReceiverIsLeftAloneAndAChangedOneFlashed) {
  TempDir dir;
  auto [file, data] = appImage(dir, 3);
  auto [other, otherData] = appImage(dir, 4, "other.bin");
  Sims sims;
  sims.push_back(startSim());
  sims.push_back(startSim());
  // The first receiver holds the file already, the second another image.
  ASSERT_EQ(RunProgram(dir, {QUENNICK_FLASH_BIN, sims[0]->PortPath(), file}).status, 0);
  ASSERT_EQ(RunProgram(dir, {QUENNICK_FLASH_BIN, sims[1]->PortPath(), other}).status, 0);
  ASSERT_TRUE(Holds(*sims[1], otherData));
  const auto before0 = sims[0]->GetStats(), before1 = sims[1]->GetStats();

  auto o = RunProgram(dir, FlashArgs(sims, file, {"--skip-same"}));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const auto after0 = sims[0]->GetStats(), after1 = sims[1]->GetStats();
  EXPECT_EQ(after0.flashBegins, before0.flashBegins);  // nothing erased
  EXPECT_EQ(after0.blocksWritten, before0.blocksWritten);
  EXPECT_EQ(after0.md5s, before0.md5s + 1);
  EXPECT_TRUE(Holds(*sims[0], data));
  EXPECT_EQ(after1.flashBegins, before1.flashBegins + 1);
  EXPECT_EQ(after1.md5s, before1.md5s + 2);  // the check, then the verification
  EXPECT_TRUE(Holds(*sims[1], data));

  EXPECT_TRUE(o.out.contains("Summary: 1 of 2 ports flashed, 1 unchanged\n")) << o.out;
  EXPECT_TRUE(SummaryOf(o.out, sims[0]->PortPath())
                  .contains("  unchanged    MAC 24:0a:c4:5e:71:9b  MD5 " + firmware::Md5Hex(data)))
      << o.out;
  EXPECT_TRUE(SummaryOf(o.out, sims[1]->PortPath()).contains("  flashed  ")) << o.out;
  EXPECT_TRUE(
      PortLines(o.out, sims[0]->PortPath())
          .contains("✓ Flash already holds this image - MD5 " + firmware::Md5Hex(data) + "\nResetting ESP32...\n"))
      << o.out;
  EXPECT_TRUE(
      PortLines(o.out, sims[1]->PortPath()).contains("✓ Flash holds other bytes - MD5 " + firmware::Md5Hex(otherData)))
      << o.out;

  // Again, now that both hold the file: JSON says unchanged for both, and so does the live line.
  auto js = RunProgram(dir, FlashArgs(sims, file, {"--skip-same", "--json"}));
  EXPECT_EQ(js.status, 0) << js.err;
  for (const auto& l : Lines(js.out)) {
    const auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j["result"], "unchanged");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["md5"], firmware::Md5Hex(data));
  }
  OnTerminal t(FlashArgs(sims, file, {"--skip-same"}), 120, 24);
  ASSERT_GE(t.pid, 0);
  const auto [screen, status] = t.Finish();
  EXPECT_EQ(status, 0) << screen;
  const auto last = screen.rfind("\x1b[2A");
  for (const auto& l : Lines(screen.substr(last, screen.find("\x1b[?25h", last) - last)))
    EXPECT_TRUE(l.contains("✓ unchanged")) << l;
  EXPECT_EQ(sims[0]->GetStats().flashBegins, before0.flashBegins);
}

// Through the modem lines the restart of an unchanged receiver is seen: it starts its firmware.
TEST(SkipSame, UnchangedReceiverIsRestartedIntoItsFirmware) {
  TempDir dir;
  auto [file, data] = appImage(dir, 5);
  devsim::Options opt;
  opt.modemPath = dir.File("modem");
  auto sim = startSim(opt);
  ASSERT_TRUE(sim);
  UploadHooks hooks;
  hooks.openPort = ModemOpener(opt.modemPath);
  ASSERT_TRUE(Upload(sim->PortPath(), file, 1, hooks).result);
  ASSERT_TRUE(PollUntil([&] { return sim->GetStats().inFirmware; }));
  const auto boots = sim->GetStats().firmwareBoots;

  esp32::UploadOptions options;
  options.openPort = hooks.openPort;
  options.skipSame = true;
  const auto o = esp32::Upload(sim->PortPath(), esp32::ReadAtUpload(file), nullptr, 1, nullptr, options);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_TRUE(o.unchanged);
  EXPECT_TRUE(PollUntil([&] { return sim->GetStats().firmwareBoots == boots + 1; }));
  EXPECT_TRUE(sim->GetStats().inFirmware);
  EXPECT_EQ(sim->GetStats().flashBegins, 1);
}

// A receiver behind a udev alias: the kernel's ttyUSB0 and the alias ttyUSB_slot1 name one device, so
// --all lists and flashes it once, never stopping at "given twice". Two names typed for it are
// still refused, naming both.
TEST(PortListing, AliasedDeviceIsFlashedOnceByAll) {
  TempDir dir;
  auto [file, data] = appImage(dir, 6);
  auto sim = startSim();
  ASSERT_TRUE(sim);
  test_support::PortTree tree;
  tree.AddHardware("ttyUSB0", "", sim->PtyPath());
  tree.AddAlias("ttyUSB_slot1", "ttyUSB0");
  tree.AddHardware("ttyS0", "4");  // a board UART: not listed

  ::setenv("QUENNICK_DEV_ROOT", tree.Roots().dev.c_str(), 1);
  ::setenv("QUENNICK_SYS_ROOT", tree.Roots().sys.c_str(), 1);
  auto o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--all", file});
  auto twice = RunProgram(dir, {QUENNICK_FLASH_BIN, tree.Dev("ttyUSB0"), tree.Dev("ttyUSB_slot1"), file});
  ::unsetenv("QUENNICK_DEV_ROOT");
  ::unsetenv("QUENNICK_SYS_ROOT");

  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.contains("Summary: 1 of 1 port flashed\n✓ " + tree.Dev("ttyUSB0") + "  flashed ")) << o.out;
  EXPECT_TRUE(Holds(*sim, data));
  EXPECT_EQ(sim->GetStats().flashBegins, 1);

  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(Lines(twice.err).at(0),
            "quennick-flash: port " + tree.Dev("ttyUSB_slot1") + " given twice (also as " + tree.Dev("ttyUSB0") + ")");
}

}  // namespace
}  // namespace quennick::e2e
