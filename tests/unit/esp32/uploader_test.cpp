#include "esp32/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "esp32/command.h"
#include "esp32/md5.h"
#include "firmware_image.h"
#include "test_support.h"

namespace quennick::esp32 {
namespace {

using namespace testing;
using serial::FakePort;

constexpr std::size_t kMinImage = 838'860;  // the smallest image the size limits take: 820 blocks

// Room for every message of a whole upload of kMinImage, so a test may take them after it returns.
core::UploadChannel roomyChannel() { return std::make_shared<core::UploadQueue>(1000); }

// A firmware file in a fresh temporary folder.
class UploadDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quennick-upload-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An application image the receiver starts; below the generator's smallest, patterned bytes (only
  // refusals use those).
  std::string firmware(std::size_t size, test_support::ImageSpec spec = {}) {
    auto path = (dir_ / "fw.bin").string();
    spec.size = size;
    if (size >= test_support::MinImageSize()) {
      image = test_support::MakeFirmwareImage(spec);
    } else {
      image.resize(size);
      for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
    return path;
  }
  Bytes image;  // the last firmware file's bytes

  // Runs the driver over the fake port on the virtual clock.
  core::Status upload(const std::string& file, int attempt = 1, int writeBaud = FLASH_BAUD, bool acceptAnyImage = false) {
    clock_.Attach(*port_);
    rom_.Attach(*port_);
    UploadOptions opts;
    opts.baud = writeBaud;
    opts.acceptAnyImage = acceptAnyImage;
    opts.clock = &clock_;
    opts.verifiedMd5 = &verifiedMd5_;
    opts.openPort = [this](const std::string& path, int baud) -> core::Result<serial::PortPtr> {
      openedPath_ = path;
      openedBaud_ = baud;
      if (openError_) return core::Fail(*openError_);
      struct Borrowed final : serial::Port {
        FakePort* p;
        explicit Borrowed(FakePort* f) : p(f) {}
        core::Result<std::size_t> Read(std::span<std::uint8_t> b) override { return p->Read(b); }
        core::Result<std::size_t> Write(std::span<const std::uint8_t> d) override { return p->Write(d); }
        core::Status SetReadTimeout(std::chrono::milliseconds t) override { return p->SetReadTimeout(t); }
        core::Status ResetInputBuffer() override { return p->ResetInputBuffer(); }
        core::Status SetDTR(bool on) override { return p->SetDTR(on); }
        core::Status SetRTS(bool on) override { return p->SetRTS(on); }
        core::Status SetBaudRate(int b) override { return p->SetBaudRate(b); }
        core::Status Close() override { return p->Close(); }
      };
      return serial::PortPtr(std::make_unique<Borrowed>(port_.get()));
    };
    return UploadSingleFile("/dev/ttyUSB7", file, chan_, attempt, &window_, opts);
  }

  std::filesystem::path dir_;
  std::unique_ptr<FakePort> port_ = std::make_unique<FakePort>();
  VirtualClock clock_;
  ScriptedRom rom_;
  core::UploadChannel chan_ = roomyChannel();
  int redraws_ = 0;
  core::Window window_{[this] { ++redraws_; }};
  std::optional<core::Error> openError_;
  std::string openedPath_;
  std::string verifiedMd5_;
  int openedBaud_ = 0;
};

// The queue holds 100 messages and a send waits while it is full: take them as they come.
struct Collector {
  core::UploadChannel chan;
  std::vector<core::UploadMessage> got;
  std::atomic<bool> stop = false;
  std::thread t{[this] {
    while (!stop || chan->Size() > 0) {
      while (auto m = chan->TryReceive()) got.push_back(std::move(*m));
      std::this_thread::yield();
    }
  }};
  ~Collector() { finish(); }
  void finish() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

TEST_F(UploadDriver, MillionByteImageGivesTheWholeMessageStream) {
  const auto file = firmware(1'000'000);
  Collector c{chan_};
  auto r = upload(file);
  c.finish();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(openedPath_, "/dev/ttyUSB7");
  EXPECT_EQ(openedBaud_, 115200);
  EXPECT_TRUE(port_->IsClosed());

  const auto& msgs = c.got;
  ASSERT_EQ(msgs.size(), 16u + 977u);
  std::vector<std::string> head, tail;
  for (std::size_t i = 0; i < 10; ++i) head.push_back(msgs[i].Status);
  for (std::size_t i = 987; i < msgs.size(); ++i) tail.push_back(msgs[i].Status);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Connecting to bootloader...", "✓ Connected to bootloader", "Changing baud rate to 460800...",
                      "✓ Changed baud rate to 460800", "Configuring SPI flash...", "✓ Configured SPI flash",
                      "Reading firmware file...", "✓ Read firmware file - 1000000 bytes",
                      "Erasing flash (0x10000 to 0x104240, 1000000 bytes)...",
                      "✓ Erased flash region (0x10000 to 0x104240, 1000000 bytes)"}));
  EXPECT_EQ(tail, (std::vector<std::string>{"Verifying flash...", "✓ Verified flash - MD5 " + md5Hex(image),
                                            "Finishing flash operation...", "✓ Wrote 977 blocks successfully",
                                            "Resetting ESP32...", "✓ Reset ESP32 - upload complete!"}));
  EXPECT_EQ(verifiedMd5_, md5Hex(image));
  for (std::size_t i = 0; i < 977; ++i) {
    const auto& m = msgs[10 + i];
    ASSERT_EQ(m.Type, core::MsgProgress);
    ASSERT_EQ(m.Progress, static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(m.Total, 977);
    ASSERT_TRUE(m.Status.empty());
    ASSERT_FALSE(m.Error);
  }
  for (const auto& m : msgs) ASSERT_NE(m.Type == core::MsgStatus, m.Type == core::MsgProgress);
  EXPECT_EQ(redraws_, static_cast<int>(msgs.size()));

  // The last block: 576 image bytes and 448 of 0xFF; the driver's own waits add up as prescribed.
  const Bytes& last = rom_.requests[rom_.requests.size() - 3];
  ASSERT_EQ(last[1], ESP_FLASH_DATA);
  EXPECT_EQ(last[8 + 4], 0xD0);
  EXPECT_EQ(last[8 + 5], 0x03);
  EXPECT_EQ(last.back(), 0xFF);
  EXPECT_EQ(last[8 + 16 + 575], image.back());
  EXPECT_EQ(last[8 + 16 + 576], 0xFF);
  EXPECT_EQ(clock_.Elapsed(), 200ms + 150ms + 100ms + 100ms + 100ms + 100ms + 100ms + 100ms + 100ms);
}

TEST_F(UploadDriver, RetrySuffixOnEveryStatusButTheErase) {
  const auto file = firmware(kMinImage);
  auto r = upload(file, 3);
  ASSERT_TRUE(r) << r.error().Text();
  for (const auto& s : statuses(drain(chan_))) {
    SCOPED_TRACE(s);
    EXPECT_EQ(s.ends_with(" (retry 3)"), !s.contains("rasing flash") && !s.contains("rased flash"));
  }
  for (int attempt : {0, 1}) EXPECT_EQ(retrySuffixFor(attempt), "");
  EXPECT_EQ(retrySuffixFor(2), " (retry 2)");
}

// The bytes read are judged by the size limits before anything is erased: a file that changed after it
// was chosen ends the attempt, with the verdict's words as the cause.
TEST_F(UploadDriver, ImageOutsideTheSizeLimitsIsNeverErased) {
  const struct {
    std::size_t size;
    const char* error;
  } cases[] = {
      {0, "failed to read firmware file: file too small: 0.00 MB (min: 0.8 MB)"},
      {kMinImage - 1, "failed to read firmware file: file too small: 0.80 MB (min: 0.8 MB)"},
      {2'097'153, "failed to read firmware file: file too large: 2.00 MB (max: 2.0 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    port_ = std::make_unique<FakePort>();
    rom_ = ScriptedRom();
    auto r = upload(firmware(c.size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(statuses(drain(chan_)).back(), "Reading firmware file...");
    EXPECT_TRUE(std::ranges::none_of(rom_.requests, [](const Bytes& b) { return b[1] == ESP_FLASH_BEGIN; }));
    EXPECT_TRUE(port_->IsClosed());
  }
}

// The bytes read are judged as the receiver's bootloader will judge them, before anything is erased;
// only a caller that asks for it (quennick-flash --force) writes an image the receiver will not start,
// and never one outside the size limits.
TEST_F(UploadDriver, ImageTheReceiverWouldNotStartIsNeverErased) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* error;
  } cases[] = {
      {"random bytes", [](Bytes& d) { d[0] = 0x42; }, "failed to read firmware file: not a firmware image for the receiver"},
      {"an ESP32-S3 application", [](Bytes& d) { d[12] = 9; },
       "failed to read firmware file: firmware is for an ESP32-S3, not the receiver's ESP32"},
      {"a flipped bit", [](Bytes& d) { d[500000] ^= 0x08; },
       "failed to read firmware file: firmware image is damaged (checksum does not match)"},
  };
  for (const auto& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (force ? " forced" : ""));
      port_ = std::make_unique<FakePort>();
      rom_ = ScriptedRom();
      const auto file = firmware(kMinImage);
      c.spoil(image);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      auto r = upload(file, 1, FLASH_BAUD, force);
      const bool erased = std::ranges::any_of(rom_.requests, [](const Bytes& b) { return b[1] == ESP_FLASH_BEGIN; });
      if (force) {
        EXPECT_TRUE(r) << r.error().Text();
        EXPECT_TRUE(erased);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.error);
        EXPECT_EQ(statuses(drain(chan_)).back(), "Reading firmware file...");
        EXPECT_FALSE(erased);
      }
      drain(chan_);
    }
  }
  port_ = std::make_unique<FakePort>();
  rom_ = ScriptedRom();
  auto r = upload(firmware(kMinImage - 1), 1, FLASH_BAUD, /*acceptAnyImage=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to read firmware file: file too small: 0.80 MB (min: 0.8 MB)");
}

TEST_F(UploadDriver, PortThatCannotBeOpenedSendsNoMessage) {
  openError_ = core::Error("Serial port busy");
  auto r = upload(firmware(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to open serial port: Serial port busy");
  EXPECT_EQ(chan_->Size(), 0u);
  EXPECT_EQ(redraws_, 0);
}

// The writing speed: tried on the port before a byte goes out, then told to the ROM and taken; a
// speed the port refuses ends the attempt with nothing written and no message.
TEST_F(UploadDriver, WritingSpeedIsTriedOnThePortFirst) {
  const auto file = firmware(kMinImage);
  auto r = upload(file, 1, 921600);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<int> speeds;
  for (const auto& e : port_->Events())
    if (e.kind == FakePort::Event::SetBaud) speeds.push_back(e.value);
  EXPECT_EQ(speeds, (std::vector<int>{921600, 115200, 921600}));
  const auto& req = *std::find_if(rom_.requests.begin(), rom_.requests.end(),
                                  [](const Bytes& b) { return b[1] == ESP_CHANGE_BAUDRATE; });
  EXPECT_EQ(req[8] | req[9] << 8 | req[10] << 16 | req[11] << 24, 921600);
  auto s = statuses(drain(chan_));
  EXPECT_NE(std::find(s.begin(), s.end(), "✓ Changed baud rate to 921600"), s.end());

  port_ = std::make_unique<FakePort>();
  rom_ = ScriptedRom();
  port_->baudError = core::Error("Port speed invalid or not supported");
  r = upload(file, 1, 4000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to change baud rate: the port refuses 4000000 baud: Port speed invalid or not supported");
  EXPECT_TRUE(port_->Writes().empty());
  EXPECT_EQ(chan_->Size(), 0u);
  EXPECT_TRUE(port_->IsClosed());
}

// Each failing step: the error chain, the last status sent, and the port closed.
TEST_F(UploadDriver, FailuresEndTheUploadAndClosePort) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> rom;
    bool removeFile;
    std::string error;  // {md5} stands for the file's MD5
    const char* lastStatus;
    int progress;
  };
  auto failOn = [](std::uint8_t op, std::uint8_t err, std::uint32_t seq = 0) {
    return [=](const Bytes& req) -> std::optional<Bytes> {
      if (req[1] != op) return std::nullopt;
      if (op == ESP_FLASH_DATA && req[8 + 4] != seq) return std::nullopt;
      return responseFrame(op, {1, err, 0, 0});
    };
  };
  auto md5Answer = [](std::string digits) {
    return [=](const Bytes& req) -> std::optional<Bytes> {
      if (req[1] != ESP_SPI_FLASH_MD5) return std::nullopt;
      Bytes data(digits.begin(), digits.end());
      data.insert(data.end(), {0, 0, 0, 0});
      return responseFrame(ESP_SPI_FLASH_MD5, data);
    };
  };
  const std::string verifyFailed = "failed to verify flash: ";
  const Case cases[] = {
      {"never answers", [](const Bytes&) { return Bytes{}; }, false,
       "failed to connect to bootloader: failed to connect after 7 attempts: failed to read response: timeout "
       "reading response (no data received)",
       "Connecting to bootloader...", 0},
      {"speed change unanswered",
       [](const Bytes& r) { return r[1] == ESP_CHANGE_BAUDRATE ? std::optional(Bytes{}) : std::nullopt; }, false,
       "failed to change baud rate: failed to send baud rate change command: failed to read response: timeout "
       "reading response (no data received)",
       "Changing baud rate to 460800...", 0},
      {"SPI attach refused", failOn(ESP_SPI_ATTACH, 5), false,
       "failed to configure SPI flash: failed to attach SPI flash: command failed: status=0x01, error=0x05",
       "Configuring SPI flash...", 0},
      {"file gone", nullptr, true, "", "Reading firmware file...", 0},
      {"erase refused", failOn(ESP_FLASH_BEGIN, 6), false, "flash begin failed: command failed: status=0x01, error=0x06",
       "Erasing flash (0x10000 to 0xdcccc, 838860 bytes)...", 0},
      {"first block refused", failOn(ESP_FLASH_DATA, 7, 0), false,
       "failed to write block 0: command failed: status=0x01, error=0x07", "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)", 0},
      {"third block refused", failOn(ESP_FLASH_DATA, 8, 2), false,
       "failed to write block 2: command failed: status=0x01, error=0x08", "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)", 2},
      // The device holds something else than the file: a block went wrong unseen by its checksum.
      {"device MD5 differs", md5Answer("00112233445566778899aabbccddeeff"), false,
       verifyFailed + "device MD5 00112233445566778899aabbccddeeff does not match file MD5 {md5}", "Verifying flash...",
       820},
      {"MD5 refused", failOn(ESP_SPI_FLASH_MD5, 9), false, verifyFailed + "command failed: status=0x01, error=0x09",
       "Verifying flash...", 820},
      {"MD5 unanswered", [](const Bytes& r) { return r[1] == ESP_SPI_FLASH_MD5 ? std::optional(Bytes{}) : std::nullopt; },
       false, verifyFailed + "failed to read response: timeout reading response (no data received)",
       "Verifying flash...", 820},
      {"MD5 answer not hex", md5Answer("00112233445566778899aabbccddeefg"), false,
       verifyFailed + "unexpected MD5 answer: not hex digits", "Verifying flash...", 820},
      {"finish refused", failOn(ESP_FLASH_END, 6), false, "flash finish failed: command failed: status=0x01, error=0x06",
       "Finishing flash operation...", 820},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = std::make_unique<FakePort>();
    clock_ = VirtualClock();
    rom_ = ScriptedRom();
    rom_.override = c.rom;
    chan_ = roomyChannel();
    auto file = firmware(kMinImage);
    if (c.removeFile) std::filesystem::remove(file);
    auto r = upload(file);
    ASSERT_FALSE(r);
    if (c.removeFile) {
      EXPECT_EQ(r.error().Text(), "failed to read firmware file: open " + file + ": no such file or directory");
    } else {
      std::string error = c.error;
      if (auto at = error.find("{md5}"); at != std::string::npos) error.replace(at, 5, md5Hex(image));
      EXPECT_EQ(r.error().Text(), error);
    }
    auto msgs = drain(chan_);
    auto s = statuses(msgs);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), c.lastStatus);
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return m.Type == core::MsgProgress; }), c.progress);
    EXPECT_TRUE(port_->IsClosed());
  }
}

}  // namespace
}  // namespace quennick::esp32
