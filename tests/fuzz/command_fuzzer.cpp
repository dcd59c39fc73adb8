// Fuzzes the response checks of `command`: whatever frames come back, the exchange ends with the
// outcome the protocol rules give, and never reports success for a response that says failure.
//
// The first input byte picks the command (its low three bits) and how the rest is read (bit 3): as
// frames, each a length byte and that many packet bytes that the device sends framed, or as the raw
// records of fuzz_support.h.
//
// Properties:
// - exactly one request frame is written for a command, none for a read-only exchange (opcode 0);
// - the result (payload or whole error text) equals that of a plain reading of the rules over the
//   same stream;
// - a success comes only from a response to this command whose status bytes are all zero, and its
//   payload is the response's data less the last status pair.
#include <array>
#include <optional>

#include "esp32/command.h"
#include "esp32/uploader.h"
#include "fuzz_support.h"

namespace quennick::fuzz {
namespace {

constexpr std::array<std::uint8_t, 8> Ops = {0x00,
                                             esp32::ESP_FLASH_BEGIN,
                                             esp32::ESP_FLASH_DATA,
                                             esp32::ESP_FLASH_END,
                                             esp32::ESP_SYNC,
                                             esp32::ESP_SPI_ATTACH,
                                             esp32::ESP_CHANGE_BAUDRATE,
                                             0x13};
constexpr std::chrono::nanoseconds SilenceFor = esp32::DEFAULT_TIMEOUT + 1ms;

std::vector<Record> framesAsRecords(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t want = data[i++];
    const std::size_t len = std::min(want, size - i);
    out.push_back({Record::Chunk, esp32::slipEncode(std::span(data + i, len))});
    i += len;
  }
  return out;
}

std::size_t sizeField(const Bytes& r) { return r[2] | (r[3] << 8); }

// The rules, read plainly: up to 100 frames, the first one that answers this command taken, then
// opcode, length and status checked in turn.
struct Expected {
  Decoded result;
  std::optional<Bytes> accepted;
};

Expected byTheRules(std::uint8_t op, ReferenceDecoder& line) {
  Expected e;
  for (int i = 0; i < esp32::MAX_RESPONSE_FRAMES; ++i) {
    Decoded d = line.Decode(esp32::DEFAULT_TIMEOUT);
    if (!d.ok) {
      if (i == 0) {
        e.result.error = "failed to read response: " + d.error;
        return e;
      }
      break;
    }
    const Bytes& f = d.frame;
    if (f.size() >= 8 && f[0] == 0x01 && (op == 0 || f[1] == op)) {
      e.accepted = f;
      break;
    }
  }
  if (!e.accepted) {
    e.result.error = "no valid response received after retries";
    return e;
  }
  const Bytes& r = *e.accepted;
  if (r[1] != op) {
    e.result.error = esp32::textf("command mismatch: sent 0x%02x, got 0x%02x", op, r[1]);
    return e;
  }
  const std::size_t size = sizeField(r);
  if (r.size() < 8 + size) {
    e.result.error = esp32::textf("response data truncated: expected %zu bytes, got %zu", 8 + size, r.size());
    return e;
  }
  if (size < 2) {
    e.result.error = esp32::textf("response data too short for status bytes: %zu bytes", size);
    return e;
  }
  // Four status bytes on the ESP32 ROM (status, error, two reserved); the first non-zero pair is named.
  std::vector<std::size_t> pairs;
  if (size >= 4) pairs.push_back(size - 4);
  pairs.push_back(size - 2);
  for (std::size_t at : pairs) {
    if (r[8 + at] != 0 || r[8 + at + 1] != 0) {
      e.result.error = esp32::textf("command failed: status=0x%02x, error=0x%02x", r[8 + at], r[8 + at + 1]);
      return e;
    }
  }
  e.result.ok = true;
  e.result.frame.assign(r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(size - 2));
  return e;
}

}  // namespace

int FuzzCommand(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t op = Ops[data[0] & 7];
  const auto records = data[0] & 8 ? framesAsRecords(data + 1, size - 1) : parseRecords(data + 1, size - 1);

  Line line(records, SilenceFor, esp32::PORT_READ_TIMEOUT);
  ReferenceDecoder reference(records, SilenceFor, esp32::PORT_READ_TIMEOUT);
  esp32::Uploader u;
  u.port = &line.port;
  u.clock = &line.clock;

  const Bytes request = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::uint8_t chk = esp32::checksum(request);
  const auto r = u.command(op, request, chk, esp32::DEFAULT_TIMEOUT);
  const Decoded got = r ? Decoded{true, *r, ""} : Decoded{false, {}, r.error().Text()};

  const auto writes = line.port.Writes();
  if (op == 0) {
    FUZZ_CHECK(writes.empty(), "a read-only exchange wrote something");
  } else {
    FUZZ_CHECK(writes.size() == 1 && writes[0] == esp32::slipEncode(esp32::buildRequest(op, request, chk)),
               "the request frame");
  }

  const Expected want = byTheRules(op, reference);
  FUZZ_CHECK(got == want.result, "got " + got.Describe() + ", want " + want.result.Describe());

  if (got.ok) {
    // Checked again from the frame itself, apart from the rules above.
    FUZZ_CHECK(want.accepted.has_value(), "a success without a response");
    const Bytes& f = *want.accepted;
    const std::size_t n = sizeField(f);
    FUZZ_CHECK(f[0] == 0x01 && f[1] == op, "a success from a frame that answers something else");
    FUZZ_CHECK(n >= 2 && f.size() >= 8 + n, "a success from a short frame");
    for (std::size_t k = n >= 4 ? n - 4 : n - 2; k < n; ++k)
      FUZZ_CHECK(f[8 + k] == 0, "a success from a response whose status bytes are not all zero: " + hex(f));
    FUZZ_CHECK(got.frame == Bytes(f.begin() + 8, f.begin() + 8 + static_cast<std::ptrdiff_t>(n - 2)), "the payload");
  }
  return 0;
}

}  // namespace quennick::fuzz

#ifdef QUENNICK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quennick::fuzz::FuzzCommand(data, size);
}
#endif
