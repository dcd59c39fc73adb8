#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "as_nobody.h"
#include "pages/file_selection.h"
#include "temp_dir.h"

namespace quennick::pages {
namespace {

namespace fs = std::filesystem;
using testing::MakeImage;
using testing::MakeSparse;
using testing::SetModTime;
using testing::TempDir;

constexpr std::int64_t EarlierValidSize = 777;  // a FileSize left from an earlier valid file

TEST(ValidateFile, Verdicts) {
  TempDir dir;
  MakeSparse(dir / "small.bin", 838859);
  MakeImage(dir / "min.bin", 838860);
  MakeImage(dir / "mid.bin", 1000000);
  MakeImage(dir / "max.bin", 2097152);
  MakeSparse(dir / "big.bin", 2097153);
  MakeImage(dir / "firmware.BIN", 1000000);
  fs::create_directory(dir / "build.d");
  MakeImage(dir / "build.d/firmware", 1000000);
  fs::create_directory(dir / "x.bin");
  fs::create_symlink(dir / "min.bin", dir / "link.bin");
  fs::create_symlink(dir / "gone", dir / "dead.bin");
  // Sizes that pass, bytes the receiver's bootloader would refuse.
  MakeSparse(dir / "zeros.bin", 1000000);
  MakeImage(dir / "s3.bin", 1000000, {.chipId = 9});
  MakeImage(dir / "cut.bin", 1600 * 1024);
  fs::resize_file(dir / "cut.bin", 1000 * 1024);
  {
    auto bytes = test_support::MakeFirmwareImage({.size = 1000000});
    bytes[400000] ^= 0x01;
    std::ofstream(dir / "flipped.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 1000000);
    bytes[3] ^= 0x01;  // the flash settings: the checksum cannot see it, the SHA-256 can
    bytes[400000] ^= 0x01;
    std::ofstream(dir / "header.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 1000000);
  }

  struct Case {
    std::string path;
    bool valid;
    std::string msg;
    std::int64_t size;  // FileSize afterwards
  };
  const Case cases[] = {
      {dir / "small.bin", false, "✗ File too small: 0.80 MB (min: 0.8 MB)", EarlierValidSize},
      {dir / "min.bin", true, "✓ File is valid (0.80 MB)", 838860},
      {dir / "mid.bin", true, "✓ File is valid (0.95 MB)", 1000000},
      {dir / "max.bin", true, "✓ File is valid (2.00 MB)", 2097152},
      {dir / "big.bin", false, "✗ File too large: 2.00 MB (max: 2.0 MB)", EarlierValidSize},
      {dir / "firmware.BIN", false, "✗ File must have .bin extension", EarlierValidSize},
      {dir / "build.d/firmware", false, "✗ File must have .bin extension", EarlierValidSize},
      {dir / "min.bin.bak", false, "✗ File must have .bin extension", EarlierValidSize},
      {dir / "x.bin", false, "✗ File too small: 0.00 MB (min: 0.8 MB)", EarlierValidSize},
      {dir / "link.bin", true, "✓ File is valid (0.80 MB)", 838860},  // status follows the link
      {dir / "dead.bin", false, "✗ File not found", EarlierValidSize},
      {dir / "missing.bin", false, "✗ File not found", EarlierValidSize},
      {dir / "nodir/fw.bin", false, "✗ File not found", EarlierValidSize},
      {" " + (dir / "min.bin"), false, "✗ File not found", EarlierValidSize},  // never trimmed
      {"", false, "", EarlierValidSize},
      {dir / "zeros.bin", false, "✗ Not a firmware image for the receiver", EarlierValidSize},
      {dir / "s3.bin", false, "✗ Firmware is for an ESP32-S3, not the receiver's ESP32", EarlierValidSize},
      {dir / "cut.bin", false, "✗ Firmware image is cut short (segment 3 ends after the file)", EarlierValidSize},
      {dir / "flipped.bin", false, "✗ Firmware image is damaged (checksum does not match)", EarlierValidSize},
      {dir / "header.bin", false, "✗ Firmware image is damaged (SHA-256 does not match)", EarlierValidSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    app::AppState s;
    s.FileValid = !c.valid;
    s.FileSize = EarlierValidSize;
    s.ValidationMsg = "an earlier verdict";
    s.FirmwarePath = c.path;
    validateFile(s);
    EXPECT_EQ(s.FileValid, c.valid);
    EXPECT_EQ(s.ValidationMsg, c.msg);
    EXPECT_EQ(s.FileSize, c.size);
    EXPECT_EQ(s.FirmwarePath, c.path);
  }
}

// A file whose status is there to see but whose bytes cannot be read (root reads everything, so an
// ordinary user looks): the verdict says why, and the file is not valid.
TEST(ValidateFile, UnreadableFileSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  MakeImage(dir / "locked.bin", 1000000);
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(dir / "locked.bin", fs::perms::owner_read | fs::perms::owner_write);
  const auto child = test_support::RunAsNobody([&] {
    app::AppState s;
    s.FirmwarePath = dir / "locked.bin";
    validateFile(s);
    return s.ValidationMsg + (s.FileValid ? " valid" : " invalid");
  });
  ASSERT_EQ(WEXITSTATUS(child.status), 0) << "could not become nobody";
  EXPECT_EQ(child.output, "✗ File cannot be read (permission denied) invalid");
}

// The page judges the path after every keystroke: FileSize holds the last valid size throughout.
TEST(ValidateFile, FileSizeKeepsTheLastValidSizeAcrossEdits) {
  TempDir dir;
  MakeImage(dir / "a.bin", 900000);
  MakeSparse(dir / "b.bin", 3000000);
  app::AppState s;
  s.FirmwarePath = dir / "a.bin";
  validateFile(s);
  ASSERT_TRUE(s.FileValid);
  for (std::string p : {dir / "b.bin", std::string(), dir / "a.bi", dir / "c.bin"}) {
    s.FirmwarePath = p;
    validateFile(s);
    EXPECT_FALSE(s.FileValid) << p;
    EXPECT_EQ(s.FileSize, 900000) << p;
  }
}

// Relative paths are taken from the working directory.
TEST(ValidateFile, RelativePathFromWorkingDirectory) {
  TempDir dir;
  MakeImage(dir / "rel.bin", 1048576);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path);
  app::AppState s;
  s.FirmwarePath = "rel.bin";
  validateFile(s);
  fs::current_path(before);
  EXPECT_TRUE(s.FileValid);
  EXPECT_EQ(s.ValidationMsg, "✓ File is valid (1.00 MB)");
}

class AutoSelect : public ::testing::Test {
 protected:
  // A state as the page has it before the automatic choice, to see that a failed choice keeps it.
  app::AppState Untouched() {
    app::AppState s;
    s.FirmwarePath = "typed";
    s.ValidationMsg = "verdict";
    s.FileSize = EarlierValidSize;
    return s;
  }
  void ExpectUntouched(const app::AppState& s) {
    EXPECT_EQ(s.FirmwarePath, "typed");
    EXPECT_EQ(s.ValidationMsg, "verdict");
    EXPECT_FALSE(s.FileValid);
    EXPECT_EQ(s.FileSize, EarlierValidSize);
  }
  TempDir dir_;
};

TEST_F(AutoSelect, NewestSecondWinsAndNameOrderBreaksTies) {
  MakeImage(dir_ / "a.bin", 1000000);
  SetModTime(dir_ / "a.bin", 1000);
  // b and c share a second; c is newer only in the fraction, which does not count, so b wins.
  MakeImage(dir_ / "c.bin", 1000000);
  SetModTime(dir_ / "c.bin", 3000, 900'000'000);
  MakeImage(dir_ / "b.bin", 838860);
  SetModTime(dir_ / "b.bin", 3000, 100'000'000);
  MakeImage(dir_ / "d.bin", 1000000);
  SetModTime(dir_ / "d.bin", 2000);
  // Newer entries that are no candidates.
  MakeImage(dir_ / "e.BIN", 1000000);
  SetModTime(dir_ / "e.BIN", 9000);
  MakeImage(dir_ / "f.bin.bak", 1000000);
  SetModTime(dir_ / "f.bin.bak", 9000);
  fs::create_directory(dir_ / "g.bin");
  SetModTime(dir_ / "g.bin", 9000);
  fs::create_symlink(dir_ / "gone", dir_ / "h.bin");

  app::AppState s = Untouched();
  auto chosen = autoSelectBinFile(s, dir_.path);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, dir_ / "b.bin");
  EXPECT_EQ(s.FirmwarePath, dir_ / "b.bin");
  EXPECT_TRUE(s.FileValid);
  EXPECT_EQ(s.ValidationMsg, "✓ File is valid (0.80 MB)");
  EXPECT_EQ(s.FileSize, 838860);
}

// The choice looks at times only: the newest file is taken even when it is unusable, and the verdict
// says why. A link counts with its target's time.
TEST_F(AutoSelect, NewestIsChosenEvenWhenInvalidAndLinksCount) {
  MakeImage(dir_ / "good.bin", 1000000);
  SetModTime(dir_ / "good.bin", 1000);
  MakeSparse(dir_ / "tiny.bin", 10);
  SetModTime(dir_ / "tiny.bin", 2000);

  app::AppState s = Untouched();
  EXPECT_EQ(autoSelectBinFile(s, dir_.path), dir_ / "tiny.bin");
  EXPECT_FALSE(s.FileValid);
  EXPECT_EQ(s.ValidationMsg, "✗ File too small: 0.00 MB (min: 0.8 MB)");

  MakeImage(dir_ / "target.img", 2097152);
  SetModTime(dir_ / "target.img", 5000);
  fs::create_symlink(dir_ / "target.img", dir_ / "link.bin");
  app::AppState s2 = Untouched();
  EXPECT_EQ(autoSelectBinFile(s2, dir_.path), dir_ / "link.bin");
  EXPECT_TRUE(s2.FileValid);
  EXPECT_EQ(s2.ValidationMsg, "✓ File is valid (2.00 MB)");
}

TEST_F(AutoSelect, NothingToChooseChangesNothing) {
  MakeImage(dir_ / "firmware.BIN", 1000000);
  MakeSparse(dir_ / "notes.txt", 10);
  fs::create_directory(dir_ / "dir.bin");
  app::AppState s = Untouched();
  EXPECT_EQ(autoSelectBinFile(s, dir_.path), std::nullopt);
  ExpectUntouched(s);

  app::AppState s2 = Untouched();
  EXPECT_EQ(autoSelectBinFile(s2, dir_ / "missing"), std::nullopt);
  ExpectUntouched(s2);
}

TEST_F(AutoSelect, DefaultIsTheWorkingDirectory) {
  MakeImage(dir_ / "only.bin", 1000000);
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path);
  const std::string cwd = fs::current_path();
  app::AppState s = Untouched();
  auto chosen = autoSelectBinFile(s);
  fs::current_path(before);
  EXPECT_EQ(chosen, cwd + "/only.bin");
  EXPECT_EQ(s.FirmwarePath, cwd + "/only.bin");
  EXPECT_TRUE(s.FileValid);
}

}  // namespace
}  // namespace quennick::pages
