#include "ports/ports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "port_tree.h"

namespace quennick::ports {
namespace {

namespace fs = std::filesystem;
using test_support::PortTree;

TEST(ShouldIncludePort, KeepsPathsWithUsbOrTtyacmInAnyCase) {
  struct Case {
    const char* port;
    bool want;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", true},
      {"/dev/ttyACM1", true},
      {"/dev/cu.USBserial-0001", true},
      {"/dev/TTYacm0", true},
      {"/dev/ttyXRUSB3", true},
      {"/dev/ttyCH343USB0", true},
      {"/dev/serial/by-id/usb-Silicon_Labs_CP2102-if00", true},  // the directory part counts too
      {"/dev/bus/usb/ttyS0", true},
      {"/dev/ttyS0", false},
      {"/dev/ttyAMA0", false},
      {"/dev/rfcomm0", false},
      {"/dev/ttyAC0", false},
      {"/dev/us-b0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldIncludePort(c.port), c.want) << c.port;
}

std::vector<std::string> Paths(const PortTree& t, std::initializer_list<const char*> names) {
  std::vector<std::string> v;
  for (const char* n : names) v.push_back(t.Dev(n));
  return v;
}

// The terminal devices with hardware, whatever their driver calls them, and the links that lead to a
// terminal; nothing else, in byte order of the names.
TEST(ListSerialPorts, HardwareTerminalsAndLinksToTerminals) {
  PortTree t;
  for (const char* n : {"ttyUSB0", "ttyACM0", "ttyCH343USB0", "ttyAMA0"}) t.AddHardware(n);
  t.AddHardware("ttyS0", "4");                                            // a 16550A answered
  t.AddHardware("ttyS1", "0");                                            // no UART at this line
  std::filesystem::create_directories(t.TtyClass() + "/ttyUSB3/device");  // unplugged: no node left
  t.AddSimulator("ttyUSB9");
  t.AddSimulator("ttyCH343USB7");
  t.AddVirtualTerminal("tty0", "/dev/zero");
  t.Link("ttyUSBcons", "/dev/zero");  // leads to a terminal the kernel lists, with no hardware
  // Not serial ports, whatever their names say.
  t.Link("ttyUSBnull", "/dev/null");  // a character device, no terminal
  t.Link("usbmon0", "/dev/null");
  t.Link("ttyUSB7", t.Dev("nowhere"));
  std::ofstream(t.Dev("ttyUSB5")) << "not a device";
  fs::create_directory(t.Dev("ttyACM9"));
  const int slave = ::open(t.Pts().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  t.Link("ttyUSBstdin", "/proc/self/fd/" + std::to_string(slave));  // leads to the pty, through /proc
  fs::create_directories(t.Dev("serial/by-id"));
  fs::create_symlink(t.Pts(), t.Dev("serial/by-id/usb-sim"));  // not directly in dev

  auto all = listSerialPorts(t.Roots());
  ::close(slave);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, Paths(t, {"ttyACM0", "ttyAMA0", "ttyCH343USB0", "ttyCH343USB7", "ttyS0", "ttyUSB0", "ttyUSB9",
                            "ttyUSBcons"}));

  auto kept = GetAvailablePorts(t.Roots());
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, Paths(t, {"ttyACM0", "ttyCH343USB0", "ttyCH343USB7", "ttyUSB0", "ttyUSB9", "ttyUSBcons"}));

  // A trailing "/" on the roots does not double the separator.
  Roots slashed = t.Roots();
  slashed.dev += "/";
  slashed.sys += "/";
  auto again = GetAvailablePorts(slashed);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *kept);
}

TEST(GetAvailablePorts, OutcomesOfTheFilterSteps) {
  struct Case {
    const char* what;
    std::vector<const char*> hardware;
    std::vector<const char*> simulators;
    std::vector<const char*> want;  // empty: wantErr applies
    const char* wantErr;
  };
  const char* noneSuitable = "no suitable serial ports found (looking for USB ports on Linux/Mac)";
  const Case cases[] = {
      {"USB and ACM kept in list order", {"ttyACM1", "ttyS0", "ttyUSB0"}, {}, {"ttyACM1", "ttyUSB0"}, nullptr},
      {"only built-in UARTs", {"ttyS0", "ttyS1"}, {}, {}, noneSuitable},
      {"Bluetooth and board UARTs", {"rfcomm0", "ttyAMA0"}, {}, {}, noneSuitable},
      {"a simulator under a name without usb", {}, {"ttyS9"}, {}, noneSuitable},
      {"nothing", {}, {}, {}, "no serial ports found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PortTree t;
    for (const char* n : c.hardware) t.AddHardware(n);
    for (const char* n : c.simulators) t.AddSimulator(n);
    auto got = GetAvailablePorts(t.Roots());
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      std::vector<std::string> want;
      for (const char* n : c.want) want.push_back(t.Dev(n));
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
}

// A device with several names is one port: a udev alias beside its kernel name is listed under the
// kernel name alone (the wizard showed the receiver twice; quennick-flash --all refused it as given
// twice); a device whose only names are links is listed under the first of them; a device whose
// kernel name the filter drops stays reachable through an alias that passes it.
TEST(GetAvailablePorts, EachDeviceOnce) {
  PortTree t;
  t.AddHardware("ttyUSB0");
  t.AddAlias("ttyUSB_slot1", "ttyUSB0");
  t.AddAlias("ttyACM_bench", "ttyUSB_slot1");  // an alias of the alias
  t.AddHardware("ttyUSB1");
  t.AddHardware("ttyS4", "4");
  t.AddAlias("ttyUSB_uart", "ttyS4");
  t.Link("ttyACM_sim", t.AddSimulator("ttyUSB9"));  // one simulator under two links: listed by the first name

  auto all = listSerialPorts(t.Roots());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, Paths(t, {"ttyACM_sim", "ttyS4", "ttyUSB0", "ttyUSB1"}));

  auto kept = GetAvailablePorts(t.Roots());
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, Paths(t, {"ttyACM_sim", "ttyUSB0", "ttyUSB1", "ttyUSB_uart"}));
}

TEST(GetAvailablePorts, UnreadableTreesAreEnumerationFailures) {
  PortTree t;
  t.AddSimulator("ttyUSB9");
  const Roots good = t.Roots();

  Roots noDev = good;
  noDev.dev += "/missing";
  auto got = GetAvailablePorts(noDev);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Own(), "failed to enumerate serial ports");
  EXPECT_EQ(got.error().Text(), "failed to enumerate serial ports: open " + noDev.dev + ": no such file or directory");

  // class/tty that is there but cannot be read as a folder fails too.
  Roots fileClass = good;
  fileClass.sys += "/bad";
  fs::create_directories(fileClass.sys + "/class");
  std::ofstream(fileClass.sys + "/class/tty") << "x";
  got = GetAvailablePorts(fileClass);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to enumerate serial ports: open " + fileClass.sys + "/class/tty: not a directory");

  // Without sysfs at all, the links are still found.
  Roots noSys = good;
  noSys.sys += "/missing";
  got = GetAvailablePorts(noSys);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::vector<std::string>{t.Dev("ttyUSB9")});
}

// The machine's own /dev can always be read: whatever it holds, the answer is a filtered list or one of
// the two "nothing there" errors, never an enumeration failure.
TEST(GetAvailablePorts, MachineDevDirectory) {
  auto got = GetAvailablePorts();
  if (got.has_value()) {
    ASSERT_FALSE(got->empty());
    EXPECT_TRUE(std::ranges::is_sorted(*got));
    for (const auto& p : *got) {
      EXPECT_TRUE(p.starts_with("/dev/")) << p;
      EXPECT_TRUE(shouldIncludePort(p)) << p;
    }
  } else {
    EXPECT_TRUE(got.error().Text() == "no serial ports found" ||
                got.error().Text() == "no suitable serial ports found (looking for USB ports on Linux/Mac)")
        << got.error().Text();
  }
}

}  // namespace
}  // namespace quennick::ports
