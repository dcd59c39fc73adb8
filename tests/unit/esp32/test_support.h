#pragma once
#include <zlib.h>

// What the bootloader client's unit tests share: a virtual clock wired to the fake port, and a
// scripted ROM that answers the requests written to the fake port.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "esp32/clock.h"
#include "esp32/command.h"
#include "esp32/connection.h"
#include "esp32/slip.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "serial/fake_port.h"

namespace quennick::esp32::testing {

using namespace std::chrono_literals;

// Time passes only when the code under test sleeps or a read waits out its timeout.
class VirtualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(now_); }
  void Sleep(std::chrono::nanoseconds d) const override { now_ += d; }
  std::chrono::nanoseconds Elapsed() const { return now_; }

  // Reads on `port` that find nothing advance this clock by the read timeout; events get its time.
  void Attach(serial::FakePort& port) {
    port.onIdleRead = [this](std::chrono::milliseconds d) { now_ += d; };
    port.now = [this] { return now_; };
  }

 private:
  mutable std::chrono::nanoseconds now_{0};
};

// A response frame: 01, op, size, value, data.
inline Bytes responseFrame(std::uint8_t op, const Bytes& data, std::uint32_t value = 0) {
  Bytes p{0x01,
          op,
          static_cast<std::uint8_t>(data.size()),
          static_cast<std::uint8_t>(data.size() >> 8),
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
  p.insert(p.end(), data.begin(), data.end());
  return slipEncode(p);
}

inline Bytes okFrame(std::uint8_t op) { return responseFrame(op, {0, 0, 0, 0}); }

// Decodes one request frame the host wrote (C0 ... C0, exactly one frame).
inline Bytes decodeRequest(std::span<const std::uint8_t> frame) {
  Bytes out;
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == SLIP_ESC) {
      out.push_back(frame[++i] == SLIP_ESC_END ? SLIP_END : SLIP_ESC);
    } else {
      out.push_back(frame[i]);
    }
  }
  return out;
}

// The factory MAC the scripted ROM's eFuse words hold (with a CRC byte above the high 16 bits).
inline constexpr const char* ScriptedMac = "24:0a:c4:5e:71:9b";

// Answers every request written to the port like the ROM: four status bytes, eight answers to a
// SYNC in one chunk, READ_REG from `registers` (an ESP32 with ScriptedMac; 0 elsewhere),
// SPI_FLASH_MD5 with the MD5 of the blocks written since FLASH_BEGIN (or of the stream sent since
// FLASH_DEFL_BEGIN, inflated). `override` may replace the
// answer to a request (nullopt: the default; an empty vector: no answer).
struct ScriptedRom {
  std::function<std::optional<Bytes>(const Bytes& request)> override;
  std::vector<Bytes> requests;
  Bytes blocks;  // the blocks' data since the last FLASH_BEGIN (inflated: FLASH_DEFL_BEGIN), in order
  Bytes stream;  // the compressed pieces since the last FLASH_DEFL_BEGIN
  std::map<std::uint32_t, std::uint32_t> registers = {
      {CHIP_MAGIC_REG, ESP32_CHIP_MAGIC}, {EFUSE_MAC_LOW_REG, 0xC45E719B}, {EFUSE_MAC_HIGH_REG, 0x005A240A}};

  Bytes defaultAnswer(const Bytes& req) {
    const std::uint8_t op = req[1];
    if (op == ESP_READ_REG && req.size() >= 12) {
      const std::uint32_t address = req[8] | (req[9] << 8) | (req[10] << 16) | (std::uint32_t{req[11]} << 24);
      const auto it = registers.find(address);
      return responseFrame(op, {0, 0, 0, 0}, it == registers.end() ? 0 : it->second);
    }
    if (op == 0x02 || op == 0x10) blocks.clear();
    if (op == 0x02 || op == 0x10) stream.clear();
    if (op == 0x11 && req.size() >= 8 + 16) stream.insert(stream.end(), req.begin() + 8 + 16, req.end());
    if (op == 0x13 && !stream.empty()) {
      Bytes out(4 << 20);
      uLongf n = out.size();
      blocks.clear();
      if (uncompress(out.data(), &n, stream.data(), stream.size()) == Z_OK) blocks.assign(out.begin(), out.begin() + n);
    }
    if (op == 0x03 && req.size() >= 8 + 16) blocks.insert(blocks.end(), req.begin() + 8 + 16, req.end());
    if (op == 0x13) {
      const std::size_t size = req[12] | (req[13] << 8) | (req[14] << 16) | (std::size_t{req[15]} << 24);
      const std::string hex = firmware::Md5Hex(std::span(blocks).first(std::min(size, blocks.size())));
      Bytes data(hex.begin(), hex.end());
      data.insert(data.end(), {0, 0, 0, 0});
      return responseFrame(op, data);
    }
    Bytes answer;
    for (int i = 0, copies = op == 0x08 ? 8 : 1; i < copies; ++i) {
      Bytes one = okFrame(op);
      answer.insert(answer.end(), one.begin(), one.end());
    }
    return answer;
  }

  void Attach(serial::FakePort& port) {
    port.onWrite = [this](serial::FakePort& p, std::span<const std::uint8_t> written) {
      Bytes req = decodeRequest(written);
      requests.push_back(req);
      if (override) {
        if (auto a = override(req)) {
          if (!a->empty()) p.Feed(*a);
          return;
        }
      }
      p.Feed(defaultAnswer(req));
    };
  }
};

// An Uploader over `port` with the virtual clock and a fresh queue.
inline Uploader makeUploader(serial::FakePort& port, VirtualClock& clock, core::UploadChannel chan = nullptr,
                             const core::Window* window = nullptr) {
  clock.Attach(port);
  (void)port.SetReadTimeout(500ms);
  Uploader u;
  u.port = &port;
  u.updateChan = chan ? chan : core::NewUploadChannel();
  u.window = window;
  u.clock = &clock;
  return u;
}

inline std::vector<core::UploadMessage> drain(const core::UploadChannel& chan) {
  std::vector<core::UploadMessage> out;
  while (auto m = chan->TryReceive()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<std::string> statuses(const std::vector<core::UploadMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (m.Type == core::MsgStatus) out.push_back(m.Status);
  return out;
}

}  // namespace quennick::esp32::testing
