#include "ports/ports.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quennick::ports {
namespace {

namespace fs = std::filesystem;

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

TEST(IsSerialName, KnowsTheUsualSerialNames) {
  for (const char* n : {"ttyUSB0", "ttyACM12", "ttyS0", "ttySAC2", "ttyAMA0", "rfcomm0", "ttymxc1", "ttyTHS0",
                        "ttyUSB-receiver"}) {
    EXPECT_TRUE(isSerialName(n)) << n;
  }
  for (const char* n : {"tty", "tty0", "tty63", "null", "console", "ptmx", "usb", "xttyUSB0", "TTYUSB0", ""}) {
    EXPECT_FALSE(isSerialName(n)) << n;
  }
}

// A device directory of our own. Its path must not itself contain "usb" or "ttyacm", or every entry
// would pass the filter.
class DevDir : public ::testing::Test {
 protected:
  enum Kind { CharDevice, Regular, Directory, Dangling, LinkToRegular };

  void SetUp() override {
    for (;;) {
      std::string tmpl = "/tmp/qports-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      std::string lower = tmpl;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.find("usb") == std::string::npos && lower.find("ttyacm") == std::string::npos) {
        dir_ = tmpl;
        break;
      }
      fs::remove_all(tmpl);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Make(const std::string& name, Kind kind) {
    fs::path p = fs::path(dir_) / name;
    switch (kind) {
      case CharDevice:  // a link to /dev/null counts as the character device it leads to
        fs::create_symlink("/dev/null", p);
        break;
      case Regular:
        std::ofstream(p) << "not a device";
        break;
      case Directory:
        fs::create_directory(p);
        break;
      case Dangling:
        fs::create_symlink(dir_ + "/nowhere", p);
        break;
      case LinkToRegular:
        std::ofstream(dir_ + "/plain") << "x";
        fs::create_symlink(dir_ + "/plain", p);
        break;
    }
  }

  std::vector<std::string> Paths(std::initializer_list<const char*> names) {
    std::vector<std::string> v;
    for (const char* n : names) v.push_back(dir_ + "/" + n);
    return v;
  }

  std::string dir_;
};

// Character devices with serial names only, in byte order of their names.
TEST_F(DevDir, ListsCharacterDevicesWithSerialNamesInNameOrder) {
  const std::pair<const char*, Kind> entries[] = {
      {"ttyUSB2", CharDevice},  {"ttyUSB10", CharDevice}, {"ttyUSB0", CharDevice},
      {"ttyS0", CharDevice},    {"ttyAMA0", CharDevice},  {"rfcomm0", CharDevice},
      {"ttyACM0", CharDevice},  {"null", CharDevice},     {"tty", CharDevice},
      {"ttyUSB5", Regular},     {"ttyACM9", Directory},   {"ttyUSB7", Dangling},
      {"ttyUSB8", LinkToRegular},
  };
  for (const auto& [name, kind] : entries) Make(name, kind);

  auto all = listSerialPorts(dir_);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, Paths({"rfcomm0", "ttyACM0", "ttyAMA0", "ttyS0", "ttyUSB0", "ttyUSB10", "ttyUSB2"}));

  auto kept = GetAvailablePorts(dir_);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(*kept, Paths({"ttyACM0", "ttyUSB0", "ttyUSB10", "ttyUSB2"}));

  // A trailing "/" on the directory does not double the separator.
  auto again = GetAvailablePorts(dir_ + "/");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *kept);
}

TEST_F(DevDir, OutcomesOfTheFilterSteps) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Kind>> entries;
    std::vector<const char*> want;  // empty: wantErr applies
    const char* wantErr;
  };
  const std::vector<Case> cases = {
      {"USB and ACM kept in list order",
       {{"ttyACM1", CharDevice}, {"ttyS0", CharDevice}, {"ttyUSB0", CharDevice}},
       {"ttyACM1", "ttyUSB0"},
       nullptr},
      {"only built-in UARTs", {{"ttyS0", CharDevice}, {"ttyS1", CharDevice}}, {},
       "no suitable serial ports found (looking for USB ports on Linux/Mac)"},
      {"Bluetooth and board UARTs", {{"rfcomm0", CharDevice}, {"ttyAMA0", CharDevice}}, {},
       "no suitable serial ports found (looking for USB ports on Linux/Mac)"},
      {"empty directory", {}, {}, "no serial ports found"},
      {"serial names that are no devices",
       {{"ttyUSB0", Regular}, {"ttyACM0", Directory}, {"ttyUSB1", Dangling}},
       {},
       "no serial ports found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& [name, kind] : c.entries) Make(name, kind);
    auto got = GetAvailablePorts(dir_);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      std::vector<std::string> want;
      for (const char* n : c.want) want.push_back(dir_ + "/" + n);
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
}

TEST_F(DevDir, UnreadableDirectoryIsAnEnumerationFailure) {
  const std::string missing = dir_ + "/missing";
  auto got = GetAvailablePorts(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Own(), "failed to enumerate serial ports");
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Text(), "failed to enumerate serial ports: open " + missing + ": no such file or directory");

  // A file in place of the directory fails the same way.
  Make("file", Regular);
  auto notDir = GetAvailablePorts(dir_ + "/file");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().Text(), "failed to enumerate serial ports: open " + dir_ + "/file: not a directory");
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
