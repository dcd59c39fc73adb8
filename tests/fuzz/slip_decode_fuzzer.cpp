// Fuzzes the SLIP decoder through the port: the input decides the bytes, how the reads cut them and
// where the line goes quiet (see fuzz_support.h).
//
// Properties:
// - call after call, the decoder yields exactly what a plain byte-by-byte decoder of the whole stream
//   yields: the same frames, escape errors and timeout texts, whatever the read boundaries; so no
//   byte received is lost or taken twice across calls;
// - once the stream is used up, a call times out having received nothing;
// - the input taken as a payload: its frame is two delimiters plus one byte per C0 or DB longer and
//   has no delimiter inside; after noise, that frame and a second one right behind it, cut into reads
//   that the payload chooses, decode back to the two payloads in turn.
#include <algorithm>
#include <array>

#include "esp32/command.h"
#include "esp32/uploader.h"
#include "fuzz_support.h"

namespace quennick::fuzz {
namespace {

// Calls take turns with the timeouts the client uses, and one so short that a single silent read
// ends it.
const std::array<std::chrono::nanoseconds, 3> CallTimeouts = {esp32::SYNC_TIMEOUT, esp32::DEFAULT_TIMEOUT, 2ms};
constexpr std::chrono::nanoseconds SilenceFor = esp32::DEFAULT_TIMEOUT + 1ms;

Decoded outcome(const core::Result<Bytes>& r) {
  return r ? Decoded{true, *r, ""} : Decoded{false, {}, r.error().Text()};
}

void decodesLikeTheReference(const std::uint8_t* data, std::size_t size) {
  const auto records = parseRecords(data, size);
  Line line(records, SilenceFor, esp32::PORT_READ_TIMEOUT);
  ReferenceDecoder reference(records, SilenceFor, esp32::PORT_READ_TIMEOUT);
  esp32::Uploader u;
  u.port = &line.port;
  u.clock = &line.clock;

  // Every call takes at least one byte or marker, or returns a kept frame, so this ends.
  std::size_t call = 0;
  for (; !reference.Exhausted() || !u.pending.empty(); ++call) {
    const auto timeout = CallTimeouts[call % CallTimeouts.size()];
    const Decoded want = reference.Decode(timeout);
    const Decoded got = outcome(u.slipDecode(timeout));
    FUZZ_CHECK(got == want,
               esp32::textf("call %zu: got %s, want %s", call, got.Describe().c_str(), want.Describe().c_str()));
  }
  FUZZ_CHECK(line.Exhausted(), "the decoder left input unread");
  const Decoded last = outcome(u.slipDecode(esp32::SYNC_TIMEOUT));
  FUZZ_CHECK(!last.ok && last.error == "timeout reading response (no data received)",
             "after the stream: " + last.Describe());
}

void payloadRoundTrips(const std::uint8_t* data, std::size_t size) {
  const Bytes payload(data, data + size);
  const Bytes frame = esp32::slipEncode(payload);
  const auto special = std::count_if(payload.begin(), payload.end(),
                                     [](std::uint8_t b) { return b == esp32::SLIP_END || b == esp32::SLIP_ESC; });
  FUZZ_CHECK(frame.size() == payload.size() + 2 + static_cast<std::size_t>(special), "frame length");
  FUZZ_CHECK(frame.front() == esp32::SLIP_END && frame.back() == esp32::SLIP_END, "frame delimiters");
  FUZZ_CHECK(std::find(frame.begin() + 1, frame.end() - 1, esp32::SLIP_END) == frame.end() - 1,
             "a delimiter inside the frame");

  // Boot text before the frames, as the ROM prints it; then both frames in reads of 1 to 300 bytes.
  const std::string noise = "ets Jun  8 2016 00:22:57\r\nwaiting for download\r\n";
  Bytes stream(noise.begin(), noise.end());
  stream.insert(stream.end(), frame.begin(), frame.end());
  const Bytes reversed(payload.rbegin(), payload.rend());
  const Bytes second = esp32::slipEncode(reversed);
  stream.insert(stream.end(), second.begin(), second.end());

  serial::FakePort port;
  VirtualClock clock;
  (void)port.SetReadTimeout(esp32::PORT_READ_TIMEOUT);
  port.onIdleRead = [&](std::chrono::milliseconds d) { clock.Advance(d); };
  for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
    const std::size_t cut = payload.empty() ? stream.size() : 1 + payload[k % payload.size()] * 300 / 256;
    const std::size_t n = std::min(cut, stream.size() - at);
    port.Feed(
        Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  esp32::Uploader u;
  u.port = &port;
  u.clock = &clock;
  const Decoded one = outcome(u.slipDecode(esp32::SYNC_TIMEOUT));
  FUZZ_CHECK(one.ok && one.frame == payload, "first frame: " + one.Describe());
  const Decoded two = outcome(u.slipDecode(esp32::SYNC_TIMEOUT));
  FUZZ_CHECK(two.ok && two.frame == reversed, "second frame: " + two.Describe());
  FUZZ_CHECK(port.PendingInput() == 0 && u.pending.empty(), "bytes left after the last frame");
}

}  // namespace

int FuzzSlipDecode(const std::uint8_t* data, std::size_t size) {
  decodesLikeTheReference(data, size);
  payloadRoundTrips(data, size);
  return 0;
}

}  // namespace quennick::fuzz

#ifdef QUENNICK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quennick::fuzz::FuzzSlipDecode(data, size);
}
#endif
