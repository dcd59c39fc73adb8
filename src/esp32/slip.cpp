#include "esp32/slip.h"

#include <array>
#include <optional>

#include "esp32/text.h"
#include "esp32/uploader.h"

namespace quennick::esp32 {

using core::Fail;

Bytes slipEncode(std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 64 + 2);
  out.push_back(SLIP_END);
  for (std::uint8_t b : data) {
    if (b == SLIP_END) {
      out.push_back(SLIP_ESC);
      out.push_back(SLIP_ESC_END);
    } else if (b == SLIP_ESC) {
      out.push_back(SLIP_ESC);
      out.push_back(SLIP_ESC_ESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(SLIP_END);
  return out;
}

namespace {

// The decoder's state within one call.
struct Decoder {
  Bytes frame;
  bool started = false;
  bool escaped = false;

  enum Outcome { More, Frame, BadEscape };
  struct Step {
    Outcome outcome = More;
    std::size_t used = 0;  // bytes of the chunk taken, the last delimiter or bad byte included
    std::uint8_t badByte = 0;
  };

  Step take(std::span<const std::uint8_t> chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      std::uint8_t b = chunk[i];
      if (b == SLIP_END) {
        if (started) return {Frame, i + 1, 0};
        started = true;  // a delimiter that arrives during an escape completes the frame above
        continue;
      }
      if (!started) continue;  // noise before a frame, such as the chip's boot text
      if (escaped) {
        escaped = false;
        if (b == SLIP_ESC_END) {
          frame.push_back(SLIP_END);
        } else if (b == SLIP_ESC_ESC) {
          frame.push_back(SLIP_ESC);
        } else {
          return {BadEscape, i + 1, b};
        }
        continue;
      }
      if (b == SLIP_ESC) {
        escaped = true;
      } else {
        frame.push_back(b);
      }
    }
    return {More, chunk.size(), 0};
  }
};

}  // namespace

core::Result<Bytes> Uploader::slipDecode(std::chrono::nanoseconds timeout) {
  const auto deadline = clock->Now() + timeout;
  Decoder dec;
  std::size_t totalBytesRead = 0;

  // Takes one chunk; what follows a completed frame (or a bad escape) is kept for the next call.
  auto consume = [&](std::span<const std::uint8_t> chunk) -> std::optional<core::Result<Bytes>> {
    totalBytesRead += chunk.size();
    auto step = dec.take(chunk);
    if (step.outcome == Decoder::More) return std::nullopt;
    pending.insert(pending.end(), chunk.begin() + static_cast<std::ptrdiff_t>(step.used), chunk.end());
    if (step.outcome == Decoder::BadEscape)
      return Fail(core::ErrorKind::BadResponse, textf("invalid SLIP escape sequence: 0x%02x", step.badByte));
    return std::move(dec.frame);
  };

  if (!pending.empty()) {
    Bytes kept = std::move(pending);
    pending.clear();
    if (auto done = consume(kept)) return std::move(*done);
  }

  std::array<std::uint8_t, SLIP_READ_BUFFER> buf;
  for (;;) {
    if (clock->Now() > deadline) {
      if (totalBytesRead == 0) return Fail(core::ErrorKind::NoData, NoDataText);
      return Fail(core::ErrorKind::BadResponse,
                  textf("timeout reading response (read %zu raw bytes, got %zu decoded bytes)", totalBytesRead,
                        dec.frame.size()));
    }
    auto n = port->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) {  // the read timeout passed, or an end-of-file
      clock->Sleep(std::chrono::milliseconds(1));
      continue;
    }
    if (auto done = consume(std::span(buf.data(), *n))) return std::move(*done);
  }
}

}  // namespace quennick::esp32
