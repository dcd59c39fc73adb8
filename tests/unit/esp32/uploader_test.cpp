#include "esp32/uploader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "esp32/command.h"
#include "esp32/compressed_write.h"
#include "esp32/flash.h"
#include "firmware/firmware.h"
#include "firmware_image.h"
#include "test_support.h"

namespace quennick::esp32 {
namespace {

using namespace testing;
using serial::FakePort;

constexpr std::size_t MinImage = 838'860;  // the smallest image the size limits take: 820 blocks

// Room for every message of a whole upload of MinImage, so a test may take them after it returns.
core::UploadChannel roomyChannel() { return std::make_shared<core::UploadQueue>(1000); }

// A firmware file in a fresh temporary folder.
class UploadDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quennick-upload-" + std::to_string(::getpid()) + "-" +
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
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
    return path;
  }
  Bytes image;  // the last firmware file's bytes

  // Runs the driver over the fake port on the virtual clock.
  core::Status upload(const std::string& file, int attempt = 1, int writeBaud = FLASH_BAUD,
                      bool acceptAnyImage = false) {
    clock_.Attach(*port_);
    rom_.Attach(*port_);
    UploadOptions opts;
    opts.baud = writeBaud;
    opts.clock = &clock_;
    opts.skipSame = skipSame_;
    opts.compress = compress_;
    opts.onIdentified = [this](const std::string& mac) {
      macs_.push_back(mac);
      macAfter_ = chan_->Size();
    };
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
    outcome_ = Upload("/dev/ttyUSB7", ReadAtUpload(file, acceptAnyImage), chan_, attempt, &window_, opts);
    if (outcome_.result) {
      verifiedMd5_ = outcome_.verifiedMd5;
      unchanged_ = outcome_.unchanged;
    }
    if (outcome_.wrote) compressedFailure_ = outcome_.plainAfter ? outcome_.plainAfter->Text() : "";
    wireBytes_ = outcome_.wireBytes;
    return outcome_.result;
  }
  UploadOutcome outcome_;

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
  bool skipSame_ = false;
  bool unchanged_ = false;
  bool compress_ = false;
  std::string compressedFailure_ = "(unset)";
  std::uint64_t wireBytes_ = 0;
  std::vector<std::string> macs_;  // what onIdentified was given
  std::size_t macAfter_ = 0;       // messages sent before it was called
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
  ASSERT_EQ(msgs.size(), 18u + 977u);
  std::vector<std::string> head, tail;
  for (std::size_t i = 0; i < 10; ++i) head.push_back(msgs[i].Status);
  for (std::size_t i = 987; i < msgs.size(); ++i) tail.push_back(msgs[i].Status);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "Connecting to bootloader...", "✓ Connected to bootloader", "Changing baud rate to 460800...",
                      "✓ Changed baud rate to 460800", "Configuring SPI flash...", "✓ Configured SPI flash",
                      "Reading firmware file...",
                      "✓ Read firmware file - 1000000 bytes (quennick-receiver 1.0.0 · built Dec 15 2026 14:00)",
                      "Erasing flash (0x10000 to 0x104240, 1000000 bytes)...",
                      "✓ Erased flash region (0x10000 to 0x104240, 1000000 bytes)"}));
  EXPECT_EQ(tail, (std::vector<std::string>{"Verifying flash...", "✓ Verified flash - MD5 " + firmware::Md5Hex(image),
                                            "Finishing flash operation...", "✓ Wrote 977 blocks successfully",
                                            "Resetting ESP32...", "✓ Reset ESP32 - upload complete!",
                                            "Waiting for the receiver to start...",
                                            "✓ Receiver restarted (no start-up message seen)"}));
  EXPECT_EQ(verifiedMd5_, firmware::Md5Hex(image));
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
  // A silent receiver is listened to for the start window from the reset, and no longer.
  EXPECT_EQ(clock_.Elapsed(), 200ms + 150ms + 100ms + 100ms + 100ms + 100ms + 100ms + 100ms + 100ms + 3000ms);
}

TEST_F(UploadDriver, RetrySuffixOnEveryStatusButTheErase) {
  const auto file = firmware(MinImage);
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
      {MinImage - 1, "failed to read firmware file: file too small: 0.80 MB (min: 0.8 MB)"},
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
      {"random bytes", [](Bytes& d) { d[0] = 0x42; },
       "failed to read firmware file: not a firmware image for the receiver"},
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
      const auto file = firmware(MinImage);
      c.spoil(image);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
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
  auto r = upload(firmware(MinImage - 1), 1, FLASH_BAUD, /*acceptAnyImage=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to read firmware file: file too small: 0.80 MB (min: 0.8 MB)");
}

TEST_F(UploadDriver, PortThatCannotBeOpenedSendsNoMessage) {
  openError_ = core::Error(core::ErrorKind::PortBusy, "Serial port busy");
  auto r = upload(firmware(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to open serial port: Serial port busy");
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::PortBusy);
  EXPECT_EQ(r.error().Step(), core::ErrorStep::OpenPort);
  EXPECT_EQ(chan_->Size(), 0u);
  EXPECT_EQ(redraws_, 0);
}

// The writing speed: tried on the port before a byte goes out, then told to the ROM and taken; a
// speed the port refuses ends the attempt with nothing written and no message.
TEST_F(UploadDriver, WritingSpeedIsTriedOnThePortFirst) {
  const auto file = firmware(MinImage);
  auto r = upload(file, 1, 921600);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<int> speeds;
  for (const auto& e : port_->Events())
    if (e.kind == FakePort::Event::SetBaud) speeds.push_back(e.value);
  // ... and back to the ROM's speed for the receiver's start after the restart.
  EXPECT_EQ(speeds, (std::vector<int>{921600, 115200, 921600, 115200}));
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
    core::ErrorKind kind;  // what went wrong, in the step the driver names
    core::ErrorStep step;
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
       "Connecting to bootloader...", 0, core::ErrorKind::NoData, core::ErrorStep::Connect},
      {"speed change unanswered",
       [](const Bytes& r) { return r[1] == ESP_CHANGE_BAUDRATE ? std::optional(Bytes{}) : std::nullopt; }, false,
       "failed to change baud rate: failed to send baud rate change command: failed to read response: timeout "
       "reading response (no data received)",
       "Changing baud rate to 460800...", 0, core::ErrorKind::NoData, core::ErrorStep::ChangeBaud},
      {"SPI attach refused", failOn(ESP_SPI_ATTACH, 5), false,
       "failed to configure SPI flash: failed to attach SPI flash: command failed: status=0x01, error=0x05",
       "Configuring SPI flash...", 0, core::ErrorKind::RomRefused, core::ErrorStep::AttachFlash},
      {"file gone", nullptr, true, "", "Reading firmware file...", 0, core::ErrorKind::Unknown,
       core::ErrorStep::ReadFirmware},
      {"erase refused", failOn(ESP_FLASH_BEGIN, 6), false,
       "flash begin failed: command failed: status=0x01, error=0x06",
       "Erasing flash (0x10000 to 0xdcccc, 838860 bytes)...", 0, core::ErrorKind::RomRefused,
       core::ErrorStep::EraseFlash},
      {"first block refused", failOn(ESP_FLASH_DATA, 7, 0), false,
       "failed to write block 0: command failed: status=0x01, error=0x07",
       "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)", 0, core::ErrorKind::RomRefused,
       core::ErrorStep::WriteBlock},
      {"third block refused", failOn(ESP_FLASH_DATA, 8, 2), false,
       "failed to write block 2: command failed: status=0x01, error=0x08",
       "✓ Erased flash region (0x10000 to 0xdcccc, 838860 bytes)", 2, core::ErrorKind::RomRefused,
       core::ErrorStep::WriteBlock},
      // The device holds something else than the file: a block went wrong unseen by its checksum.
      {"device MD5 differs", md5Answer("00112233445566778899aabbccddeeff"), false,
       verifyFailed + "device MD5 00112233445566778899aabbccddeeff does not match file MD5 {md5}", "Verifying flash...",
       820, core::ErrorKind::DigestMismatch, core::ErrorStep::VerifyFlash},
      {"MD5 refused", failOn(ESP_SPI_FLASH_MD5, 9), false, verifyFailed + "command failed: status=0x01, error=0x09",
       "Verifying flash...", 820, core::ErrorKind::RomRefused, core::ErrorStep::VerifyFlash},
      {"MD5 unanswered",
       [](const Bytes& r) { return r[1] == ESP_SPI_FLASH_MD5 ? std::optional(Bytes{}) : std::nullopt; }, false,
       verifyFailed + "failed to read response: timeout reading response (no data received)", "Verifying flash...", 820,
       core::ErrorKind::NoData, core::ErrorStep::VerifyFlash},
      {"MD5 answer not hex", md5Answer("00112233445566778899aabbccddeefg"), false,
       verifyFailed + "unexpected MD5 answer: not hex digits", "Verifying flash...", 820, core::ErrorKind::BadResponse,
       core::ErrorStep::VerifyFlash},
      {"finish refused", failOn(ESP_FLASH_END, 6), false,
       "flash finish failed: command failed: status=0x01, error=0x06", "Finishing flash operation...", 820,
       core::ErrorKind::RomRefused, core::ErrorStep::FinishFlash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = std::make_unique<FakePort>();
    clock_ = VirtualClock();
    rom_ = ScriptedRom();
    rom_.override = c.rom;
    chan_ = roomyChannel();
    auto file = firmware(MinImage);
    if (c.removeFile) std::filesystem::remove(file);
    auto r = upload(file);
    ASSERT_FALSE(r);
    if (c.removeFile) {
      EXPECT_EQ(r.error().Text(), "failed to read firmware file: open " + file + ": no such file or directory");
    } else {
      std::string error = c.error;
      if (auto at = error.find("{md5}"); at != std::string::npos) error.replace(at, 5, firmware::Md5Hex(image));
      EXPECT_EQ(r.error().Text(), error);
    }
    auto msgs = drain(chan_);
    auto s = statuses(msgs);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), c.lastStatus);
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return m.Type == core::MsgProgress; }), c.progress);
    EXPECT_EQ(r.error().Kind(), c.kind);
    EXPECT_EQ(r.error().Step(), c.step);
    EXPECT_TRUE(port_->IsClosed());
  }
}

// The chip is identified right after the connection, with no status line of its own: a chip of the
// family that is not an ESP32, or a READ_REG that fails, ends the attempt there, before the speed
// change, the SPI attach and any erase; the MAC reaches the caller only from an ESP32.
TEST_F(UploadDriver, ChipIdentifiedBeforeAnythingElse) {
  const auto file = firmware(MinImage);
  auto r = upload(file);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(macs_, std::vector<std::string>{ScriptedMac});
  EXPECT_EQ(macAfter_, 2u);  // after "✓ Connected to bootloader"
  std::vector<std::uint32_t> read;
  for (const auto& req : rom_.requests)
    if (req[1] == ESP_READ_REG) read.push_back(req[8] | req[9] << 8 | req[10] << 16 | std::uint32_t{req[11]} << 24);
  EXPECT_EQ(read, (std::vector<std::uint32_t>{0x40001000, 0x3FF5A004, 0x3FF5A008}));

  auto regAnswer = [](std::uint32_t address, Bytes answer) {
    return [=](const Bytes& req) -> std::optional<Bytes> {
      if (req[1] != ESP_READ_REG || (req[8] | req[9] << 8 | req[10] << 16 | std::uint32_t{req[11]} << 24) != address)
        return std::nullopt;
      return answer;
    };
  };
  const struct {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> rom;
    std::string error;
    core::ErrorKind kind;
    bool identifying;  // wrapped as the identification step (after the loader answered)
  } cases[] = {
      {"an ESP32-S2", regAnswer(0x40001000, responseFrame(ESP_READ_REG, {0, 0, 0, 0}, 0x000007C6)),
       "failed to identify chip: the device is not an ESP32 (chip magic 0x000007c6)", core::ErrorKind::NotAnEsp32,
       false},
      {"magic refused", regAnswer(0x40001000, responseFrame(ESP_READ_REG, {1, 5, 0, 0}, 0x00F01D83)),
       "failed to identify chip: command failed: status=0x01, error=0x05", core::ErrorKind::RomRefused, true},
      {"MAC high word unanswered", regAnswer(0x3FF5A008, {}),
       "failed to identify chip: failed to read response: timeout reading response (no data received)",
       core::ErrorKind::NoData, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = std::make_unique<FakePort>();
    rom_ = ScriptedRom();
    rom_.override = c.rom;
    chan_ = roomyChannel();
    macs_.clear();
    r = upload(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(r.error().Kind(), c.kind);
    EXPECT_EQ(r.error().Within(core::ErrorStep::IdentifyChip), c.identifying);
    EXPECT_EQ(statuses(drain(chan_)),
              (std::vector<std::string>{"Connecting to bootloader...", "✓ Connected to bootloader"}));
    EXPECT_EQ(rom_.requests.back()[1], ESP_READ_REG);  // nothing after it
    EXPECT_TRUE(macs_.empty());
    EXPECT_TRUE(port_->IsClosed());
  }
}

// The listening's time on the clock: a silent receiver costs the window, a good block the settle
// after it wherever the block came, a failure line nothing more; a receiver that keeps printing is
// listened to while it does, up to the cap.
TEST(StartWatch, StopsAsSoonAsItKnows) {
  struct Timed {
    std::chrono::milliseconds at;  // after the reset
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Timed> lines;
    StartVerdict verdict;
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds settle = START_SETTLE;
  };
  const std::string block =
      "I (292) app_init: Project name:     quennick-receiver\r\n"
      "I (297) app_init: App version:      1.0.0\r\n";
  const std::string blockEnd =
      "I (302) app_init: Compile time:     Dec 15 2026 14:00:00\r\n"
      "I (307) app_init: ESP-IDF:          v5.3.1\r\n";
  const std::string crash = "abort() was called at PC 0x400d2c3b on core 0\r\n";
  const std::string segment =
      "I (700) esp_image: segment 1: paddr=00110020 vaddr=400d0020 size=3a1f4h (237044) map\r\n";
  std::vector<Timed> slow, chatty, stops;
  for (int i = 1; i <= 7; ++i) slow.push_back({i * 700ms, segment});
  slow.push_back({5000ms, block});
  for (int i = 1; i <= 200; ++i) chatty.push_back({i * 100ms, "W (100) wifi: no AP\r\n"});
  for (int i = 1; i <= 4; ++i) stops.push_back({i * 500ms, segment});
  const Case cases[] = {
      {"silence", {}, StartVerdict::Unproven, 3000ms},
      {"a good start", {{0ms, block}}, StartVerdict::Started, 1000ms},
      {"a good start, no settle asked (tests not about the start)",
       {{0ms, block + blockEnd}},
       StartVerdict::Started,
       0ms,
       0ms},
      {"no settle asked: the rest of the block is waited for",
       {{0ms, block}, {200ms, blockEnd}},
       StartVerdict::Started,
       200ms,
       0ms},
      {"no settle asked, a block that never ends: a full settle at most",
       {{0ms, block}},
       StartVerdict::Started,
       1000ms,
       0ms},
      {"a crash within the settle", {{0ms, block}, {0ms, crash}}, StartVerdict::DidNotStart, 0ms},
      {"the loader", {{0ms, "waiting for download\r\n"}}, StartVerdict::StayedInLoader, 0ms},
      {"a late block gets its whole settle", {{2800ms, block}}, StartVerdict::Started, 3800ms},
      {"a crash 300 ms after a late block", {{2800ms, block}, {3100ms, crash}}, StartVerdict::DidNotStart, 3100ms},
      {"a slow start, the bootloader printing all along", slow, StartVerdict::Started, 6000ms},
      {"lines that stop: the window from the last", stops, StartVerdict::Unproven, 5000ms},
      {"lines that never stop: the cap", chatty, StartVerdict::Unproven, START_WINDOW_CAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    // Each line arrives at its time: an idle read waits no later than the next one.
    std::size_t next = 0;
    const auto due = [&] {
      while (next < c.lines.size() && c.lines[next].at <= clock.Elapsed()) {
        const auto& t = c.lines[next++].text;
        port.Feed(Bytes(t.begin(), t.end()));
      }
    };
    port.onIdleRead = [&](std::chrono::milliseconds d) {
      std::chrono::nanoseconds step = d;
      if (next < c.lines.size()) step = std::min<std::chrono::nanoseconds>(step, c.lines[next].at - clock.Elapsed());
      clock.Sleep(step);
      due();
    };
    due();
    StartJudgement j("quennick-receiver", "1.0.0");
    const auto heard = watchStart(u, j, clock.Now(), START_WINDOW, c.settle);
    EXPECT_EQ(heard.verdict, c.verdict);
    EXPECT_EQ(clock.Elapsed(), c.elapsed);
    // Nothing telling: the window it was given is the time it was listened to (said in the error).
    if (c.verdict == StartVerdict::Unproven) {
      EXPECT_EQ(heard.window, c.elapsed);
    }
  }
}

TEST(MacFromEfuse, WordsToTheSixBytes) {
  EXPECT_EQ(macFromEfuse(0xC45E719B, 0x005A240A), "24:0a:c4:5e:71:9b");
  EXPECT_EQ(macFromEfuse(0x00000000, 0xFFFF0000), "00:00:00:00:00:00");  // the CRC byte and above stay out
  EXPECT_EQ(macFromEfuse(0xFFFFFFFF, 0x0000FFFF), "ff:ff:ff:ff:ff:ff");
}

// --skip-same: a receiver that already holds the file is asked for its MD5 and restarted, with no
// erase and no write; one that holds other bytes is flashed and verified as ever.
TEST_F(UploadDriver, SkipSameLeavesAnUnchangedReceiverAlone) {
  const auto file = firmware(MinImage);
  skipSame_ = true;
  rom_.override = [this](const Bytes& req) -> std::optional<Bytes> {
    if (req[1] != ESP_SPI_FLASH_MD5) return std::nullopt;
    const std::string hex = firmware::Md5Hex(image);
    Bytes data(hex.begin(), hex.end());
    data.insert(data.end(), {0, 0, 0, 0});
    return responseFrame(ESP_SPI_FLASH_MD5, data);
  };
  auto r = upload(file);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(unchanged_);
  EXPECT_EQ(verifiedMd5_, firmware::Md5Hex(image));
  const auto s = statuses(drain(chan_));
  EXPECT_EQ(std::vector<std::string>(s.begin() + 6, s.end()),
            (std::vector<std::string>{
                "Reading firmware file...",
                "✓ Read firmware file - 838860 bytes (quennick-receiver 1.0.0 · built Dec 15 2026 14:00)",
                "Checking flash for this image...", "✓ Flash already holds this image - MD5 " + firmware::Md5Hex(image),
                "Resetting ESP32...", "✓ Reset ESP32 - firmware unchanged", "Waiting for the receiver to start...",
                "✓ Receiver restarted (no start-up message seen)"}));
  const auto& md5Request = rom_.requests.back();
  ASSERT_EQ(md5Request[1], ESP_SPI_FLASH_MD5);
  EXPECT_EQ(Bytes(md5Request.begin() + 8, md5Request.end()), flashMd5Payload(0x10000, MinImage));
  // Restarted through the lines as after an upload: RTS pulses EN with DTR released, the line set to
  // the ROM's speed and emptied while EN is held; then listened to until the port is closed.
  std::vector<std::pair<FakePort::Event::Kind, bool>> tail;
  for (const auto& e : port_->Events())
    if (e.kind != FakePort::Event::SetTimeout && e.kind != FakePort::Event::Write) tail.push_back({e.kind, e.on});
  tail.erase(tail.begin(), tail.end() - 6);
  EXPECT_EQ(tail, (std::vector<std::pair<FakePort::Event::Kind, bool>>{{FakePort::Event::SetDTR, false},
                                                                       {FakePort::Event::SetRTS, true},
                                                                       {FakePort::Event::SetBaud, false},
                                                                       {FakePort::Event::Flush, false},
                                                                       {FakePort::Event::SetRTS, false},
                                                                       {FakePort::Event::Close, false}}));

  // Other bytes in the flash: the ordinary upload follows the check.
  port_ = std::make_unique<FakePort>();
  rom_ = ScriptedRom();
  chan_ = roomyChannel();
  r = upload(file);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(unchanged_);
  const auto flashed = statuses(drain(chan_));
  EXPECT_EQ(flashed[9], "✓ Flash holds other bytes - MD5 d41d8cd98f00b204e9800998ecf8427e");  // nothing written yet
  EXPECT_EQ(flashed[flashed.size() - 3], "✓ Reset ESP32 - upload complete!");
  EXPECT_EQ(std::ranges::count_if(rom_.requests, [](const Bytes& b) { return b[1] == ESP_FLASH_DATA; }), 820);
  EXPECT_EQ(verifiedMd5_, firmware::Md5Hex(image));

  // A check the device refuses ends the attempt before anything is erased.
  port_ = std::make_unique<FakePort>();
  rom_ = ScriptedRom();
  rom_.override = [](const Bytes& req) -> std::optional<Bytes> {
    if (req[1] != ESP_SPI_FLASH_MD5) return std::nullopt;
    return responseFrame(ESP_SPI_FLASH_MD5, {1, 9, 0, 0});
  };
  r = upload(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to check flash: command failed: status=0x01, error=0x09");
  EXPECT_TRUE(std::ranges::none_of(rom_.requests, [](const Bytes& b) { return b[1] == ESP_FLASH_BEGIN; }));
}

std::vector<std::uint8_t> opcodes(const std::vector<Bytes>& requests) {
  std::vector<std::uint8_t> ops;
  for (const auto& r : requests) ops.push_back(r[1]);
  return ops;
}

std::uint32_t wordAt(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// A firmware-like image goes out as one zlib stream in 1 KB pieces: FLASH_DEFL_BEGIN with the size
// rounded up to the sector, every piece in sequence with its checksum, then the MD5 of the
// uncompressed length; no plain block, no end command, progress by packets.
TEST_F(UploadDriver, CompressedWriteSendsOneZlibStreamAndProvesIt) {
  compress_ = true;
  test_support::ImageSpec spec;
  spec.likeFirmware = true;
  const auto file = firmware(1'000'000, spec);
  Collector c{chan_};
  auto r = upload(file);
  c.finish();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(verifiedMd5_, firmware::Md5Hex(image));
  EXPECT_EQ(compressedFailure_, "");

  std::vector<const Bytes*> data;
  const Bytes* begin = nullptr;
  for (const auto& q : rom_.requests) {
    EXPECT_NE(q[1], ESP_FLASH_DATA);
    EXPECT_NE(q[1], ESP_FLASH_BEGIN);
    EXPECT_NE(q[1], ESP_FLASH_END);
    EXPECT_NE(q[1], ESP_FLASH_DEFL_END);
    if (q[1] == ESP_FLASH_DEFL_BEGIN) begin = &q;
    if (q[1] == ESP_FLASH_DEFL_DATA) data.push_back(&q);
  }
  ASSERT_TRUE(begin);
  const auto packets = static_cast<std::uint32_t>(data.size());
  // 1,000,000 bytes erase 245 sectors: 1,003,520 bytes.
  EXPECT_EQ(Bytes(begin->begin() + 8, begin->end()), flashDeflBeginPayload(1'000'000, packets, 0x10000));
  EXPECT_EQ(wordAt(*begin, 8), 1'003'520u);
  Bytes stream;
  for (std::uint32_t i = 0; i < packets; ++i) {
    const Bytes& q = *data[i];
    const auto piece = std::span(q).subspan(8 + 16);
    ASSERT_EQ(wordAt(q, 8), piece.size());
    ASSERT_EQ(wordAt(q, 12), i);
    ASSERT_EQ(wordAt(q, 16), 0u);
    ASSERT_EQ(wordAt(q, 20), 0u);
    ASSERT_EQ(q[4], checksum(piece));
    if (i + 1 < packets) {
      ASSERT_EQ(piece.size(), 1024u);
    }
    stream.insert(stream.end(), piece.begin(), piece.end());
  }
  // A zlib stream (not raw deflate, not gzip) that inflates to the file.
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream[0] & 0x0F, 8);
  EXPECT_EQ(((stream[0] << 8) | stream[1]) % 31, 0);
  Bytes inflated(image.size());
  uLongf n = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &n, stream.data(), stream.size()), Z_OK);
  EXPECT_EQ(n, image.size());
  EXPECT_EQ(inflated, image);
  EXPECT_EQ(wireBytes_, stream.size());
  EXPECT_LT(stream.size(), image.size() * 70 / 100);
  EXPECT_EQ(Bytes(rom_.requests.back().begin() + 8, rom_.requests.back().end()), flashMd5Payload(0x10000, 1'000'000));

  std::vector<std::string> s;
  std::int64_t progress = 0;
  for (const auto& m : c.got) {
    if (m.Type == core::MsgStatus) s.push_back(m.Status);
    if (m.Type == core::MsgProgress) {
      ASSERT_EQ(m.Progress, ++progress);
      ASSERT_EQ(m.Total, packets);
    }
  }
  EXPECT_EQ(progress, packets);
  EXPECT_EQ(std::vector<std::string>(s.begin() + 8, s.end()),
            (std::vector<std::string>{
                "Compressing firmware...", "✓ Compressed firmware - 1000000 bytes to " + std::to_string(stream.size()),
                "Erasing flash (0x10000 to 0x104240, 1000000 bytes)...",
                "✓ Erased flash region (0x10000 to 0x104240, 1000000 bytes)", "Verifying flash...",
                "✓ Verified flash - MD5 " + firmware::Md5Hex(image), "Finishing flash operation...",
                "✓ Wrote " + std::to_string(packets) + " compressed blocks successfully", "Resetting ESP32...",
                "✓ Reset ESP32 - upload complete!", "Waiting for the receiver to start...",
                "✓ Receiver restarted (no start-up message seen)"}));
}

// Each packet's answer waits on the flash writes of what it inflates to: a packet of a long run of
// one byte stands for far more than 1 KB and is waited for longer; the counts add up to the image.
TEST(CompressedWritePlan, PacketsCountWhatTheyInflateTo) {
  Bytes image(1'500'000, 0xFF);
  for (std::size_t i = 0; i < 300'000; ++i) image[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto plan = planCompressedWrite(image);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->Packets(), (plan->stream.size() + 1023) / 1024);
  std::uint64_t total = 0;
  std::uint32_t most = 0;
  for (auto n : plan->inflated) {
    total += n;
    most = std::max(most, n);
  }
  EXPECT_EQ(total, image.size());
  EXPECT_GT(most, 200'000u);
  EXPECT_GT(flashDeflDataTimeout(most), flashDeflDataTimeout(1024) + 5s);
  EXPECT_GE(flashDeflDataTimeout(0), DEFAULT_TIMEOUT);
}

// A device that refuses the compressed write (a ROM error at its begin or a packet, or a digest that
// is not the file's) is written again plain, once, in the same session, and only that write's MD5
// makes a success; a line that fails (no answer) ends the upload with no plain write.
TEST_F(UploadDriver, RefusedCompressedWriteIsWrittenPlainOnce) {
  const std::string badMd5 = "00112233445566778899aabbccddeeff";
  auto refuse = [](std::uint8_t op, std::uint8_t err, std::optional<std::uint32_t> seq = {}) {
    return [=](const Bytes& req) -> std::optional<Bytes> {
      if (req[1] != op || (seq && wordAt(req, 12) != *seq)) return std::nullopt;
      return responseFrame(op, {1, err, 0, 0});
    };
  };
  // The first `times` MD5 answers name other bytes.
  auto wrongMd5 = [&](int times) {
    auto left = std::make_shared<int>(times);
    return [=](const Bytes& req) -> std::optional<Bytes> {
      if (req[1] != ESP_SPI_FLASH_MD5 || (*left)-- <= 0) return std::nullopt;
      Bytes data(badMd5.begin(), badMd5.end());
      data.insert(data.end(), {0, 0, 0, 0});
      return responseFrame(ESP_SPI_FLASH_MD5, data);
    };
  };
  const std::string mismatch = "failed to verify flash: device MD5 " + badMd5 + " does not match file MD5 {md5}";
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> rom;
    std::string compressedFailure;  // empty: no plain write followed
    std::string error;              // empty: success
  };
  const Case cases[] = {
      {"begin refused", refuse(ESP_FLASH_DEFL_BEGIN, 0x05),
       "flash begin failed: command failed: status=0x01, error=0x05", ""},
      {"not a zlib stream", refuse(ESP_FLASH_DEFL_DATA, 0x0B, 0),
       "failed to write compressed block 0: command failed: status=0x01, error=0x0b", ""},
      {"a packet refused", refuse(ESP_FLASH_DEFL_DATA, 0x07, 3),
       "failed to write compressed block 3: command failed: status=0x01, error=0x07", ""},
      {"wrong MD5 after the compressed write", wrongMd5(1), mismatch, ""},
      {"wrong MD5 after the plain write too", wrongMd5(2), mismatch, mismatch},
      {"plain write refused too",
       [&](const Bytes& req) {
         return req[1] == ESP_FLASH_DEFL_BEGIN ? refuse(ESP_FLASH_DEFL_BEGIN, 5)(req)
                                               : refuse(ESP_FLASH_DATA, 8, 2)(req);
       },
       "flash begin failed: command failed: status=0x01, error=0x05",
       "failed to write block 2: command failed: status=0x01, error=0x08"},
      {"a packet unanswered",
       [](const Bytes& req) {
         return req[1] == ESP_FLASH_DEFL_DATA && wordAt(req, 12) == 2 ? std::optional(Bytes{}) : std::nullopt;
       },
       "", "failed to write compressed block 2: failed to read response: timeout reading response (no data received)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = std::make_unique<FakePort>();
    clock_ = VirtualClock();
    rom_ = ScriptedRom();
    rom_.override = c.rom;
    chan_ = std::make_shared<core::UploadQueue>(4000);  // both writes' progress
    compress_ = true;
    verifiedMd5_.clear();
    test_support::ImageSpec spec;
    spec.likeFirmware = true;
    const auto file = firmware(MinImage, spec);
    auto fill = [&](std::string t) {
      if (auto at = t.find("{md5}"); at != std::string::npos) t.replace(at, 5, firmware::Md5Hex(image));
      return t;
    };
    auto r = upload(file);
    EXPECT_EQ(r ? "" : r.error().Text(), fill(c.error));
    EXPECT_EQ(compressedFailure_, fill(c.compressedFailure));
    EXPECT_EQ(verifiedMd5_, c.error.empty() ? firmware::Md5Hex(image) : "");
    const auto ops = opcodes(rom_.requests);
    const bool plain = std::ranges::count(ops, ESP_FLASH_BEGIN) > 0;
    EXPECT_EQ(plain, !c.compressedFailure.empty());
    EXPECT_LE(std::ranges::count(ops, ESP_FLASH_BEGIN), 1);
    const auto s = statuses(drain(chan_));
    if (plain) {
      // Said once, before the plain write's erase; the plain write runs to its own end.
      const auto said = std::ranges::find(s, "✗ Compressed write failed: " + fill(c.compressedFailure));
      ASSERT_NE(said, s.end());
      EXPECT_TRUE((said + 1)->starts_with("Erasing flash"));
      if (c.error.empty()) {
        EXPECT_EQ(std::ranges::count(ops, ESP_FLASH_DATA), 820);
        EXPECT_EQ(ops.back(), ESP_FLASH_END);
        EXPECT_EQ(s.end()[-3], "✓ Reset ESP32 - upload complete!");
        EXPECT_GE(wireBytes_, 820u * 1024);  // and the compressed pieces sent before
      }
    }
    if (!c.error.empty()) {
      EXPECT_NE(s.back(), "✓ Reset ESP32 - upload complete!");
    }
    EXPECT_TRUE(port_->IsClosed());
  }
}

}  // namespace
}  // namespace quennick::esp32
