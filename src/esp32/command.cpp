#include "esp32/command.h"

#include "esp32/text.h"
#include "esp32/uploader.h"

namespace quennick::esp32 {

using core::ErrorKind;
using core::Fail;

std::uint8_t checksum(std::span<const std::uint8_t> data) {
  std::uint8_t sum = 0xEF;
  for (std::uint8_t b : data) sum ^= b;
  return sum;
}

void appendU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes buildRequest(std::uint8_t op, std::span<const std::uint8_t> data, std::uint8_t chk) {
  Bytes pkt;
  pkt.reserve(8 + data.size());
  pkt.push_back(0x00);
  pkt.push_back(op);
  pkt.push_back(static_cast<std::uint8_t>(data.size()));
  pkt.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  appendU32(pkt, chk);
  pkt.insert(pkt.end(), data.begin(), data.end());
  return pkt;
}

core::Result<Bytes> Uploader::command(std::uint8_t op, std::span<const std::uint8_t> data, std::uint8_t chk,
                                      std::chrono::nanoseconds timeout, std::uint32_t* value) {
  if (op != 0) {
    Bytes frame = slipEncode(buildRequest(op, data, chk));
    if (auto w = port->Write(frame); !w) return Fail(core::Wrap("failed to write command", w.error()));
  }

  // Frames that answer something else (a late response to an earlier request, a runt) are skipped.
  std::optional<Bytes> response;
  for (int i = 0; i < MAX_RESPONSE_FRAMES; ++i) {
    auto frame = slipDecode(timeout);
    if (!frame) {
      if (i == 0) return Fail(core::Wrap("failed to read response", frame.error()));
      break;
    }
    if (frame->size() >= 8 && (*frame)[0] == 0x01 && (op == 0 || (*frame)[1] == op)) {
      response = std::move(*frame);
      break;
    }
  }
  if (!response) return Fail(ErrorKind::BadResponse, "no valid response received after retries");

  const Bytes& r = *response;
  if (r[1] != op) return Fail(ErrorKind::BadResponse, textf("command mismatch: sent 0x%02x, got 0x%02x", op, r[1]));
  const std::size_t size = r[2] | (r[3] << 8);
  const std::size_t dataEnd = 8 + size;
  if (r.size() < dataEnd)
    return Fail(ErrorKind::BadResponse,
                textf("response data truncated: expected %zu bytes, got %zu", dataEnd, r.size()));
  if (size < 2) return Fail(ErrorKind::BadResponse, textf("response data too short for status bytes: %zu bytes", size));

  // The ESP32 ROM ends its data with four status bytes: status, error, then two reserved zeros.
  // Looking only at the last pair would take every ROM failure for a success, so the pair at
  // size-4 counts too; the first non-zero pair is the one named.
  auto failed = [&](std::size_t at) { return r[8 + at] != 0 || r[8 + at + 1] != 0; };
  for (std::size_t at : {size >= 4 ? size - 4 : size - 2, size - 2}) {
    if (failed(at))
      return Fail(core::Error(ErrorKind::RomRefused, r[8 + at + 1],
                              textf("command failed: status=0x%02x, error=0x%02x", r[8 + at], r[8 + at + 1])));
  }
  if (value) *value = r[4] | (r[5] << 8) | (r[6] << 16) | (std::uint32_t{r[7]} << 24);
  return Bytes(r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(size - 2));
}

}  // namespace quennick::esp32
