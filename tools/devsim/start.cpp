// The chip's start from flash as the host hears it at 115200 baud: the ROM's lines within some tens
// of milliseconds of EN rising, the second-stage bootloader's (its partition table, the application
// it loads), then the application's information block, or the failure lines of what went wrong and
// a restart, over and over. The application at 0x10000 is judged as the bootloader judges it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "firmware/image_format.h"
#include "sim.h"

namespace quennick::devsim {
namespace {

using std::chrono::milliseconds;

constexpr const char* POWERON = "0x1 (POWERON_RESET)";
constexpr const char* SW_RESET = "0x3 (SW_RESET)";
constexpr const char* SW_CPU_RESET = "0xc (SW_CPU_RESET)";
constexpr const char* BROWNOUT_RST = "0xf (BROWNOUT_RST)";
constexpr const char* RTCWDT_RTC_RESET = "0x10 (RTCWDT_RTC_RESET)";

// How long after its last failure line the chip restarts.
constexpr milliseconds RESTART_AFTER{20};

struct Line {
  milliseconds at;  // after EN rose
  std::string text;
};

class Script {
 public:
  explicit Script(bool colours) : colours_(colours) {}
  std::vector<Line> lines;
  bool warnOnly = false;

  void raw(milliseconds at, std::string text) { lines.push_back({at, std::move(text)}); }
  // A framework log line: "I (292) tag: message", in its level's colour. A build logging at WARN
  // prints no I line.
  void log(char level, milliseconds at, const std::string& tag, const std::string& message) {
    if (warnOnly && level == 'I') return;
    char head[32];
    std::snprintf(head, sizeof head, "%c (%lld) ", level, static_cast<long long>(at.count()));
    std::string text = head + tag + ": " + message;
    if (colours_)
      text = std::string(level == 'E' ? "\x1b[0;31m" : level == 'W' ? "\x1b[0;33m" : "\x1b[0;32m") + text + "\x1b[0m";
    raw(at, text + "\r\n");
  }

 private:
  bool colours_;
};

}  // namespace

bool InstantStartByDefault() {
  const char* v = std::getenv("QUENNICK_DEVSIM_INSTANT_START");
  return v && std::string_view(v) == "1";
}

const char* StartCaseName(StartCase c) {
  switch (c) {
    case StartCase::Normal:
      return "normal";
    case StartCase::LogsOff:
      return "logs-off";
    case StartCase::RomSilent:
      return "rom-silent";
    case StartCase::OtherVersion:
      return "other-version";
    case StartCase::PanicLoop:
      return "panic";
    case StartCase::NoApplication:
      return "no-app";
    case StartCase::Brownout:
      return "brownout";
    case StartCase::ChipRevision:
      return "chip-rev";
    case StartCase::BootHeld:
      return "boot-held";
    case StartCase::ComponentErrors:
      return "component-errors";
    case StartCase::WarnBuild:
      return "warn-build";
    case StartCase::FlashReadRetry:
      return "flash-read-retry";
    case StartCase::SlowStart:
      return "slow";
    case StartCase::ChipRevisionCheck:
      return "chip-rev-check";
    case StartCase::OtherBuild:
      return "other-build";
  }
  return "?";
}

std::optional<StartCase> ParseStartCase(const std::string& name) {
  for (int i = 0; i < StartCases; ++i)
    if (name == StartCaseName(static_cast<StartCase>(i))) return static_cast<StartCase>(i);
  return std::nullopt;
}

void Simulator::Impl::startFromFlash(Clock::time_point enRose) {
  lastStartAt = enRose;
  console.clear();
  {
    std::lock_guard lock(mu);
    starting = opt.start;
    if (starting.beforeWrite && !erased) starting.kind = *starting.beforeWrite;
    const std::span<const std::uint8_t> app = flash.size() > APP_OFFSET
                                                  ? std::span<const std::uint8_t>(flash).subspan(APP_OFFSET)
                                                  : std::span<const std::uint8_t>();
    startImage = firmware::JudgeFirmwareImage(app);
  }
  // IO0 held low by the button, whatever the lines say: the ROM loader again.
  if (starting.kind == StartCase::BootHeld) return reset();
  scheduleStart(enRose, POWERON, true);
}

void Simulator::SetStart(const StartOptions& start) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.start = start;
}

void Simulator::Impl::scheduleStart(Clock::time_point enRose, const std::string& resetReason, bool first) {
  const StartOptions& so = starting;
  const firmware::ImageVerdict& image = *startImage;
  const bool quietLogs = so.kind == StartCase::LogsOff;
  const bool otherBuild = so.kind == StartCase::OtherBuild;
  const bool otherSlot = so.kind == StartCase::OtherVersion || otherBuild;
  Script s(so.colours);
  s.warnOnly = so.kind == StartCase::WarnBuild;
  const milliseconds info =
      std::max(so.infoAt, so.kind == StartCase::SlowStart ? milliseconds(5000) : milliseconds(120));
  const milliseconds loadAt = info - milliseconds(40);

  const std::string romHead = "ets Jun  8 2016 00:22:57\r\n\r\nrst:" + resetReason +
                              ",boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
                              "configsip: 0, SPIWP:0xee\r\n"
                              "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
                              "mode:DIO, clock div:2\r\n";
  if (so.kind == StartCase::FlashReadRetry && first) {
    // Right after power-on the ROM cannot read the flash; its RTC watchdog restarts it, and the
    // next try starts as usual.
    s.raw(milliseconds(30), romHead + "flash read err, 1000\r\nets_main.c 371 \r\n");
    s.raw(milliseconds(330), "");
    console.clear();
    for (const Line& l : s.lines) console.push_back({enRose + l.at, l.text, {}});
    console.back().restart = RTCWDT_RTC_RESET;
    std::lock_guard lock(mu);
    ++stats.firmwareBoots;
    stats.inFirmware = true;
    stats.inLoader = false;
    stats.bootText = s.lines.front().text;
    stats.bootedApplication.clear();
    return;
  }
  if (so.kind != StartCase::RomSilent) {
    s.raw(milliseconds(30), romHead + "load:0x3fff0030,len:7104\r\nload:0x40078000,len:15576\r\nentry 0x4008064c\r\n");
  }
  // The bootloader: its banner, its partition table, then the application it loads or its complaint.
  std::string failReason;  // the restart after a failure, with this reset reason
  std::string started;     // "project version" of the application that runs
  const auto bootLog = [&](char level, milliseconds at, const std::string& tag, const std::string& message) {
    if (!quietLogs) s.log(level, at, tag, message);
  };
  bootLog('I', milliseconds(31), "boot", "ESP-IDF v5.3.1 2nd stage bootloader");
  bootLog('I', milliseconds(31), "boot", "compile time Nov 30 2026 10:12:40");
  bootLog('I', milliseconds(36), "boot",
          so.kind == StartCase::ChipRevision ? "chip revision: v1.0" : "chip revision: v3.0");
  bootLog('I', milliseconds(41), "boot.esp32", "SPI Speed      : 40MHz");
  bootLog('I', milliseconds(46), "boot.esp32", "SPI Mode       : DIO");
  bootLog('I', milliseconds(57), "boot", "Partition Table:");
  bootLog('I', milliseconds(61), "boot", "## Label            Usage          Type ST Offset   Length");
  bootLog('I', milliseconds(68), "boot", " 0 nvs              WiFi data        01 02 00009000 00004000");
  if (otherSlot) {
    bootLog('I', milliseconds(76), "boot", " 1 otadata          OTA data         01 00 0000d000 00002000");
    bootLog('I', milliseconds(83), "boot", " 2 ota_0            OTA app          00 10 00010000 00100000");
    bootLog('I', milliseconds(91), "boot", " 3 ota_1            OTA app          00 11 00110000 00100000");
  } else {
    const char* at = so.kind == StartCase::NoApplication ? "00020000" : "00010000";
    bootLog('I', milliseconds(83), "boot",
            std::string(" 1 factory          factory app      00 00 ") + at + " 00100000");
  }
  bootLog('I', milliseconds(95), "boot", "End of partition table");
  if (so.kind == StartCase::ComponentErrors)
    bootLog('E', milliseconds(96), "boot", "ota data partition invalid, falling back to factory");
  const auto notBootable = [&](milliseconds at, const std::string& tag, const std::string& why) {
    bootLog('E', at, tag, why);
    bootLog('E', at + milliseconds(5), "boot", "Factory app partition is not bootable");
    bootLog('E', at + milliseconds(10), "boot", "No bootable app partitions in the partition table");
    failReason = SW_RESET;
  };
  if (so.kind == StartCase::NoApplication) {
    notBootable(milliseconds(100), "esp_image", "image at 0x20000 has invalid magic byte (nothing flashed here?)");
  } else if (!image) {
    notBootable(milliseconds(100), "esp_image", "image at 0x10000 not loaded: " + image.error().Cause());
  } else if (so.kind == StartCase::ChipRevision) {
    notBootable(milliseconds(100), "boot_comm", "Image requires chip rev >= v3.0, but chip is v1.0");
  } else if (so.kind == StartCase::ChipRevisionCheck) {
    notBootable(milliseconds(100), "boot_comm", "chip revision check failed. Required >= v3.1, found v1.1.");
  } else {
    bootLog('I', milliseconds(100), "esp_image", "segment 0: paddr=00010020 vaddr=3f400020 size=0a1f4h ( 41460) map");
    if (so.kind == StartCase::SlowStart) {
      // A large image read from a slow flash: a line for each segment as the bootloader checks it.
      int segment = 1;
      for (milliseconds at = milliseconds(700); at < loadAt; at += milliseconds(700), ++segment)
        bootLog('I', at, "esp_image",
                "segment " + std::to_string(segment) + ": paddr=00" + std::to_string(segment) +
                    "10020 vaddr=400d0020 size=3a1f4h (237044) map");
    }
    bootLog('I', loadAt, "boot",
            otherSlot ? "Loaded app from partition at offset 0x110000" : "Loaded app from partition at offset 0x10000");
    bootLog('I', loadAt + milliseconds(1), "boot", "Disabling RNG early entropy source...");
    if (so.kind == StartCase::Brownout) {
      // The radio's first current draw, before the application has said a word.
      s.raw(loadAt + milliseconds(20), "\r\nBrownout detector was triggered\r\n\r\n");
      failReason = BROWNOUT_RST;
    } else {
      const std::string project = image->hasDescription ? image->project : "";
      const std::string version = otherSlot && !otherBuild ? so.otherVersion
                                  : image->hasDescription  ? image->version
                                                           : "";
      // The block prints the description's date and time and the first 9 hex digits of its ELF
      // digest; another build of the same version differs there.
      std::string compiled = image->buildDate + " " + image->buildTime;
      std::string elf = image->elfSha256.substr(0, 9);
      if (otherBuild) {
        compiled = so.otherBuildTime;
        elf = so.otherBuildElf;
      }
      started = image->hasDescription ? project + " " + version : image->Name();
      const auto appLog = [&](milliseconds at, const std::string& message) {
        if (!quietLogs) s.log('I', at, "app_init", message);
      };
      if (image->hasDescription) {
        appLog(info, "Project name:     " + project);
        appLog(info + milliseconds(5), "App version:      " + version);
        appLog(info + milliseconds(10), "Compile time:     " + compiled);
        appLog(info + milliseconds(15), "ELF file SHA256:  " + elf + "...");
        appLog(info + milliseconds(20), "ESP-IDF:          " + image->sdkVersion);
      }
      if (so.kind == StartCase::ComponentErrors) {
        s.log('E', info - milliseconds(20), "psram", "PSRAM ID read error: 0xffffffff");
        s.log('E', info + milliseconds(295), "esp_core_dump_flash", "Core dump data check failed:");
        s.raw(info + milliseconds(296), "Calculated checksum='de456912'\r\nImage checksum='ffffffff'\r\n");
      }
      if (so.kind == StartCase::WarnBuild) {
        s.log('E', info - milliseconds(20), "psram", "PSRAM ID read error: 0xffffffff");
        s.log('E', info + milliseconds(295), "esp_core_dump_flash", "Core dump data check failed:");
        s.log('W', info + milliseconds(310), "receiver", "no antenna calibration stored, using the defaults");
      }
      if (!quietLogs) {
        s.log('I', info + milliseconds(40), "main_task", "Started on CPU0");
        s.log('I', info + milliseconds(45), "main_task", "Calling app_main()");
      }
      if (so.kind == StartCase::PanicLoop) {
        s.raw(info + milliseconds(150),
              "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n\r\n"
              "Core  0 register dump:\r\n"
              "PC      : 0x400d1f7c  PS      : 0x00060030  A0      : 0x800d3a1e  A1      : 0x3ffb2250\r\n\r\n"
              "Backtrace: 0x400d1f79:0x3ffb2250 0x400d3a1b:0x3ffb2270 0x40085f2d:0x3ffb2290\r\n\r\n"
              "ELF file SHA256: 3f1e0c5b9a4d27e8\r\n\r\nRebooting...\r\n");
        failReason = SW_CPU_RESET;
      } else if (!quietLogs) {
        s.log('I', info + milliseconds(60), "receiver", "Quennick Receiver ready");
      }
    }
  }

  std::stable_sort(s.lines.begin(), s.lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
  // At once: every line as EN rises, in their order.
  const bool atOnce = so.instant && first;
  const auto when = [&](milliseconds at) { return enRose + (atOnce ? milliseconds(0) : at); };
  std::string whole;
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    Printed p{when(s.lines[i].at), s.lines[i].text, {}};
    if (i + 1 == s.lines.size()) p.restart = failReason;
    whole += p.text;
    console.push_back(std::move(p));
  }
  if (s.lines.empty() && !failReason.empty()) {
    // Nothing printed at all (the ROM silenced, the logs off): the restarts happen all the same.
    console.push_back({when(loadAt + milliseconds(20)), "", failReason});
  }
  if (!first) return;
  std::lock_guard lock(mu);
  ++stats.firmwareBoots;
  stats.inFirmware = true;
  stats.inLoader = false;
  stats.bootText = whole;
  stats.bootedApplication = started;
}

void Simulator::Impl::printConsole(Clock::time_point now) {
  if (inLoader) console.clear();  // reset into the loader since: that start is over
  while (!console.empty() && console.front().at <= now) {
    Printed p = std::move(console.front());
    console.pop_front();
    // Nobody listening: a UART's bytes are lost, the chip goes on.
    if (!hostGone && master >= 0 && !p.text.empty()) toHost(Bytes(p.text.begin(), p.text.end()));
    if (!p.restart.empty()) scheduleStart(p.at + RESTART_AFTER, p.restart, false);
  }
}

std::optional<Clock::time_point> Simulator::Impl::consoleWake() const {
  if (console.empty()) return std::nullopt;
  return console.front().at;
}

}  // namespace quennick::devsim
