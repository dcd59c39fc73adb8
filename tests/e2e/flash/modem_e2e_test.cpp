// The simulator watching the host's modem lines and line speed: the resets really happen through
// DTR and RTS, and a client that gets the lines or the speed change wrong fails as on a real chip.
#include <gtest/gtest.h>

#include "devsim.h"
#include "e2e_support.h"
#include "modem_port.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;

struct ModemBench {
  TempDir dir;
  std::unique_ptr<devsim::Simulator> sim;
  std::string modem = dir.File("modem");

  ModemBench() {
    devsim::Options opt;
    opt.modemPath = modem;
    auto s = devsim::Simulator::Start(opt);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) sim = std::move(*s);
  }
  UploadRun Upload(const std::string& file, ModemFaults faults = {}, bool acceptAnyImage = false) {
    UploadHooks hooks;
    hooks.openPort = ModemOpener(modem, faults);
    hooks.acceptAnyImage = acceptAnyImage;
    return e2e::Upload(sim->PortPath(), file, 1, hooks);
  }
};

// The chip is reset into the loader by the lines alone (the host's input flushes are no resets any
// more), and the hard reset at the end really starts the firmware.
TEST(ModemLines, UploadResetsIntoTheLoaderAndEndsInTheFirmware) {
  ModemBench b;
  ASSERT_TRUE(b.sim);
  auto [file, data] = b.dir.Firmware(838'860, 9);
  auto run = b.Upload(file);
  ASSERT_TRUE(run.result) << run.Error();
  const auto flash = b.sim->Flash();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x10000));

  // The chip leaves reset a few milliseconds after EN is let go.
  ASSERT_TRUE(PollUntil([&] { return b.sim->GetStats().inFirmware; }, 5s)) << "the chip was not reset into its firmware";
  const auto stats = b.sim->GetStats();
  EXPECT_EQ(stats.resets, 1);
  EXPECT_EQ(stats.firmwareBoots, 1);
  EXPECT_FALSE(stats.inLoader);
  EXPECT_EQ(stats.syncRequests, 2);  // the first after the reset only let the ROM measure the speed
  EXPECT_EQ(stats.garbledFrames, 0);
  // The host set its line back to 115200 while it held the chip in reset: the start came clean.
  EXPECT_EQ(stats.garbledAnswers, 0);

  // A reset into the loader while the host listens at 460800: the banner comes at 115200, garbage.
  auto port = ModemOpener(b.modem)(b.sim->PortPath(), 460800);
  ASSERT_TRUE(port) << port.error().Text();
  ASSERT_TRUE((*port)->SetReadTimeout(std::chrono::milliseconds(500)));
  ASSERT_TRUE((*port)->SetRTS(true));  // EN low
  ASSERT_TRUE((*port)->SetDTR(true));  // EN rises with IO0 low
  ASSERT_TRUE((*port)->SetRTS(false));
  std::string got;
  while (got.size() < 20) {
    std::uint8_t buf[256];
    auto n = (*port)->Read(buf);
    ASSERT_TRUE(n && *n > 0) << "nothing came after the reset";
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_FALSE(got.contains("ets ")) << got;
  EXPECT_TRUE(PollUntil([&] { return b.sim->GetStats().garbledAnswers == 1; }, 5s));
  EXPECT_EQ(b.sim->GetStats().resets, 2);
}

// After a good upload and the reset, the receiver's bootloader starts what was flashed: the boot text
// names its project and version, on the line too when the host listens at the ROM's speed. An image
// the bootloader refuses (written only when asked to) leaves the chip in it, the text says why, and
// the upload fails on it.
TEST(ModemLines, BootTextNamesTheApplicationThatWasFlashed) {
  ModemBench b;
  ASSERT_TRUE(b.sim);
  auto [file, data] = b.dir.Firmware(900'000, 4, {.project = "quennick-receiver", .version = "2.4.1"});
  auto run = b.Upload(file);
  ASSERT_TRUE(run.result) << run.Error();
  ASSERT_TRUE(PollUntil([&] { return b.sim->GetStats().inFirmware; }, 5s)) << "the chip was not reset into its firmware";
  auto stats = b.sim->GetStats();
  EXPECT_EQ(stats.bootedApplication, "quennick-receiver 2.4.1");
  EXPECT_TRUE(stats.bootText.contains("app_init: Project name:     quennick-receiver\x1b[0m\r\n")) << stats.bootText;
  EXPECT_EQ(run.Statuses().back(), "✓ Receiver started quennick-receiver 2.4.1");

  // Reset into the firmware again, listening at 115200 this time: the same words on the line.
  auto port = ModemOpener(b.modem)(b.sim->PortPath(), 115200);
  ASSERT_TRUE(port) << port.error().Text();
  ASSERT_TRUE((*port)->SetReadTimeout(std::chrono::milliseconds(200)));
  ASSERT_TRUE((*port)->SetRTS(true));   // EN low
  ASSERT_TRUE((*port)->SetRTS(false));  // EN rises with IO0 high: the flash
  std::string got;
  ASSERT_TRUE(PollUntil(
      [&] {
        std::uint8_t buf[256];
        if (auto n = (*port)->Read(buf); n && *n > 0) got.append(reinterpret_cast<const char*>(buf), *n);
        return got.contains("App version:      2.4.1");
      },
      5s))
      << got;
  (void)(*port)->Close();

  // Damaged on its way, written all the same: the bootloader refuses it.
  Bytes damaged = data;
  damaged[450000] ^= 0x02;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
  auto forced = b.Upload(file, {}, /*acceptAnyImage=*/true);
  EXPECT_TRUE(
      forced.Error().starts_with("the receiver did not start the firmware: E (100) esp_image: image at "
                                 "0x10000 not loaded"))
      << forced.Error();
  ASSERT_TRUE(PollUntil([&] { return b.sim->GetStats().firmwareBoots == 3; }, 5s));
  stats = b.sim->GetStats();
  EXPECT_EQ(stats.bootedApplication, "");
  EXPECT_TRUE(stats.bootText.contains("not loaded: firmware image is damaged (checksum does not match)"))
      << stats.bootText;
}

TEST(ModemLines, ClientsThatGetTheLinesOrTheSpeedWrongFail) {
  struct Case {
    const char* name;
    ModemFaults faults;
    std::string error;
    int resetsIntoLoader, firmwareBoots;
  };
  const Case cases[] = {
      // Every reset lets EN rise with IO0 high: the firmware starts (its start-up text is all the host
      // reads), and no SYNC is ever answered.
      {"DTR and RTS swapped",
       {.swapLines = true},
       "failed to connect to bootloader: failed to connect after 7 attempts: failed to read response: timeout "
       "reading response (",
       0,
       7},
      // The ROM answers at the old speed: a host already at the new one reads garbage, or (when it
      // switched while its request was still on the line) the ROM never understood the request.
      {"speed switched before the answer was read",
       {.switchSpeedAtRequest = true},
       "failed to change baud rate: failed to send baud rate change command: failed to read response: timeout "
       "reading response (",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemBench b;
    ASSERT_TRUE(b.sim);
    auto [file, data] = b.dir.Firmware(838'860);
    auto run = b.Upload(file, c.faults);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.Error().starts_with(c.error)) << run.Error();
    const auto stats = b.sim->GetStats();
    EXPECT_EQ(stats.resets, c.resetsIntoLoader);
    EXPECT_EQ(stats.firmwareBoots, c.firmwareBoots);
    EXPECT_EQ(stats.blocksWritten, 0);
    if (c.faults.switchSpeedAtRequest) {
      EXPECT_EQ(stats.garbledFrames + stats.garbledAnswers, 1);
    }

    // The same simulator with a sound client: flashed.
    auto again = b.Upload(file);
    ASSERT_TRUE(again.result) << again.Error();
  }
}

}  // namespace
}  // namespace quennick::e2e
