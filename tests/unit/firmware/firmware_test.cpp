// The firmware value: one read of a file gives its bytes, their digests and their judgement.
#include "firmware/firmware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "firmware_image.h"

namespace quennick::firmware {
namespace {

class FirmwareFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quennick-firmware-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST(Digests, AreTheStandardOnes) {
  const std::string abc = "abc";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(Md5Hex(bytes), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex(bytes), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(FirmwareFile, HoldsTheBytesReadTheirDigestsAndTheirDescription) {
  test_support::ImageSpec spec;
  spec.version = "2.4.1";
  ASSERT_TRUE(test_support::WriteFirmwareImage(path("fw.bin"), spec));
  const auto data = test_support::MakeFirmwareImage(spec);
  auto fw = ReadFirmware(path("fw.bin"));
  ASSERT_TRUE(fw) << fw.error().Text();
  const Firmware& f = **fw;
  EXPECT_EQ(f.path, path("fw.bin"));
  EXPECT_EQ(f.bytes, data);
  EXPECT_EQ(f.Size(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(f.md5, Md5Hex(data));
  EXPECT_EQ(f.sha256, Sha256Hex(data));
  EXPECT_TRUE(f.verdict.Valid());
  EXPECT_EQ(f.Project(), "quennick-receiver");
  EXPECT_EQ(f.Version(), "2.4.1");

  // The value stays what was read, whatever becomes of the file.
  std::filesystem::remove(path("fw.bin"));
  EXPECT_EQ(f.bytes, data);
}

TEST_F(FirmwareFile, RefusalsAreVerdictsAndAFileNotReadIsAnError) {
  // Too large: judged by its real size, without keeping 3 MB.
  std::filesystem::resize_file((std::ofstream(path("big.bin")), path("big.bin")), 3 * 1048576);
  auto big = ReadFirmware(path("big.bin"));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->verdict.Text(), "✗ File too large: 3.00 MB (max: 2.0 MB)");
  EXPECT_TRUE((*big)->bytes.empty());

  // Bytes of the right size that are no image: a verdict, no description.
  std::filesystem::resize_file((std::ofstream(path("zero.bin")), path("zero.bin")), 900000);
  auto zero = ReadFirmware(path("zero.bin"));
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->verdict.Check, FirmwareCheck::NotStartable);
  EXPECT_EQ((*zero)->Project(), std::nullopt);

  auto missing = ReadFirmware(path("missing.bin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path("missing.bin") + ": no such file or directory");
}

}  // namespace
}  // namespace quennick::firmware
