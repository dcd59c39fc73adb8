#pragma once
// What the bootloader client's unit tests share: a virtual clock wired to the fake port, and a
// scripted ROM that answers the requests written to the fake port.
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "esp32/clock.h"
#include "esp32/md5.h"
#include "esp32/slip.h"
#include "esp32/uploader.h"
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

// A response frame: 01, op, size, value 0, data.
inline Bytes responseFrame(std::uint8_t op, const Bytes& data) {
  Bytes p{0x01, op, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8), 0, 0, 0, 0};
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

// Answers every request written to the port like the ROM: four status bytes, eight answers to a
// SYNC in one chunk, SPI_FLASH_MD5 with the MD5 of the blocks written since FLASH_BEGIN. `override`
// may replace the answer to a request (nullopt: the default; an empty vector: no answer).
struct ScriptedRom {
  std::function<std::optional<Bytes>(const Bytes& request)> override;
  std::vector<Bytes> requests;
  Bytes blocks;  // the blocks' data since the last FLASH_BEGIN, in order

  Bytes defaultAnswer(const Bytes& req) {
    const std::uint8_t op = req[1];
    if (op == 0x02) blocks.clear();
    if (op == 0x03 && req.size() >= 8 + 16) blocks.insert(blocks.end(), req.begin() + 8 + 16, req.end());
    if (op == 0x13) {
      const std::size_t size = req[12] | (req[13] << 8) | (req[14] << 16) | (std::size_t{req[15]} << 24);
      const std::string hex = md5Hex(std::span(blocks).first(std::min(size, blocks.size())));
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
