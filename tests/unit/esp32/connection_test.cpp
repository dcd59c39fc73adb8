/*
 * Tests the way from a reset to a synchronised and faster line: the order of the modem-line
 * changes, the sync requests with their retries, the baud change and the SPI attach. Time is
 * virtual, so the exact sums of pauses and read timeouts can be compared. A scripted ROM answers
 * through the fake port, and an override replaces its answer: empty bytes stand for silence, and
 * an empty optional falls back to the standard answer. Port events, status messages and error
 * texts show whether the steps came in the right order and stopped at a failure.
 */
#include "esp32/connection.h"

#include <gtest/gtest.h>

#include "esp32/command.h"
#include "test_support.h"

namespace quennick::esp32 {
namespace {

using namespace testing;
using serial::FakePort;
using Event = FakePort::Event;

// The modem-line and flush events with their times, as "DTR0@0ms".
std::vector<std::string> lineSequence(const FakePort& port) {
  // The strings carry no unit, as in "DTR0@0" or "baud115200@100". Times are cut to whole
  // milliseconds.
  std::vector<std::string> out;
  for (const auto& e : port.Events()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at).count();
    switch (e.kind) {
      case Event::SetDTR:
        out.push_back(std::string("DTR") + (e.on ? "1" : "0") + "@" + std::to_string(ms));
        break;
      case Event::SetRTS:
        out.push_back(std::string("RTS") + (e.on ? "1" : "0") + "@" + std::to_string(ms));
        break;
      case Event::Flush:
        out.push_back("flush@" + std::to_string(ms));
        break;
      case Event::Write:
        out.push_back("write@" + std::to_string(ms));
        break;
      case Event::SetBaud:
        out.push_back("baud" + std::to_string(e.value) + "@" + std::to_string(ms));
        break;
      // Other kinds of event are left out, so the expected lists hold nothing but line changes,
      // flushes, writes and speed changes.
      default:
        break;
    }
  }
  return out;
}

TEST(Connection, ResetSequences) {
  // The extra delay lengthens the time DTR is held after RTS is released from 50 ms to 500 ms. The
  // release then falls at 100 + 50 = 150 ms or 100 + 500 = 600 ms, and the flush follows 50 ms
  // later.
  for (bool extra : {false, true}) {
    SCOPED_TRACE(extra);
    FakePort port;  // modem lines fail as on a pseudo-terminal: ignored
    VirtualClock clock;
    auto u = makeUploader(port, clock);
    EXPECT_TRUE(u.resetToBootloader(extra));
    const std::string release = extra ? "600" : "150";
    const std::string end = extra ? "650" : "200";
    // On the usual ESP32 auto-reset wiring RTS holds EN low and DTR pulls GPIO0 low. DTR has to be
    // set before RTS is released, because the chip samples GPIO0 as it leaves reset and enters the
    // loader if it is low.
    EXPECT_EQ(lineSequence(port), (std::vector<std::string>{"DTR0@0", "RTS1@0", "DTR1@100", "RTS0@100",
                                                            "DTR0@" + release, "flush@" + end}));
  }
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  // DTR stays off throughout, so GPIO0 is high when EN is released and the chip boots from flash.
  EXPECT_TRUE(u.hardReset());
  // The line is at the ROM's speed and empty before EN is released.
  EXPECT_EQ(lineSequence(port),
            (std::vector<std::string>{"DTR0@0", "RTS1@0", "baud115200@100", "flush@100", "RTS0@100"}));
}

TEST(Connection, SyncTakesTheSurplusAnswersAtOnce) {
  FakePort port;
  VirtualClock clock;
  ScriptedRom rom;  // eight answers to a SYNC, in one chunk
  rom.Attach(port);
  auto u = makeUploader(port, clock);
  ASSERT_TRUE(u.sync());
  // The seven answers beyond the first are already there, so the reads that drain them cost no
  // time. Neither the uploader's kept bytes nor the port may hold leftovers, or the next command
  // would have to skip them.
  EXPECT_EQ(clock.Elapsed(), 0ns);
  EXPECT_TRUE(u.pending.empty());
  EXPECT_EQ(port.PendingInput(), 0u);
  ASSERT_EQ(rom.requests.size(), 1u);
  // Requests are recorded without framing, so the data starts after the 8-byte header.
  EXPECT_EQ(Bytes(rom.requests[0].begin() + 8, rom.requests[0].end()), syncData());
}

TEST(Connection, SyncWithoutSurplusWaitsOutTheDrainReads) {
  FakePort port;
  VirtualClock clock;
  ScriptedRom rom;
  rom.override = [](const Bytes& req) -> std::optional<Bytes> { return okFrame(req[1]); };  // one answer only
  rom.Attach(port);
  auto u = makeUploader(port, clock);
  ASSERT_TRUE(u.sync());
  // One answer satisfies the request, then seven drain reads run into their timeout. Each costs
  // the 500 ms read timeout and a 1 ms pause, 3507 ms together.
  EXPECT_EQ(clock.Elapsed(), 7 * 501ms);
}

TEST(Connection, SyncAnsweredOnTheSecondRequest) {
  FakePort port;
  VirtualClock clock;
  ScriptedRom rom;
  int seen = 0;
  rom.override = [&](const Bytes&) -> std::optional<Bytes> {
    if (++seen == 1) return Bytes{};  // the ROM was still measuring the line speed
    return std::nullopt;
  };
  rom.Attach(port);
  auto u = makeUploader(port, clock);
  ASSERT_TRUE(u.sync());
  // The first request fails after 501 ms and a 50 ms pause follows, hence 551. The input is
  // flushed before both requests, so nothing left from the first try is read as the answer to the
  // second.
  EXPECT_EQ(lineSequence(port), (std::vector<std::string>{"flush@0", "write@0", "flush@551", "write@551"}));
}

TEST(Connection, DeviceThatNeverAnswers) {
  FakePort port;
  VirtualClock clock;
  auto u = makeUploader(port, clock);
  auto r = u.connectToBootloader();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to connect after 7 attempts: failed to read response: timeout reading response (no data received)");
  // Per attempt: the reset (200 ms, or 650 ms for odd k) and 5 syncs of 501 ms with 4 pauses of 50 ms.
  EXPECT_EQ(clock.Elapsed(), 4 * 200ms + 3 * 650ms + 7 * (5 * 501ms + 4 * 50ms));
  // Seven attempts with five sync requests each.
  EXPECT_EQ(port.Writes().size(), 35u);
}

TEST(Connection, ConnectSucceedsOnALaterAttempt) {
  FakePort port;
  VirtualClock clock;
  ScriptedRom rom;
  int seen = 0;
  rom.override = [&](const Bytes&) -> std::optional<Bytes> {
    // Silence for all five requests of the first attempt and for the first request of the second;
    // the seventh request is answered.
    if (++seen <= 6) return Bytes{};
    return std::nullopt;
  };
  rom.Attach(port);
  auto u = makeUploader(port, clock);
  ASSERT_TRUE(u.connectToBootloader());
  // First attempt: 200 ms reset, five unanswered syncs; second: 650 ms reset (extra delay), then the answer.
  EXPECT_EQ(clock.Elapsed(), 200ms + 5 * 501ms + 4 * 50ms + 650ms + 501ms + 50ms);
}

TEST(Connection, ChangeBaud) {
  for (int attempt : {1, 2}) {
    SCOPED_TRACE(attempt);
    FakePort port;
    VirtualClock clock;
    ScriptedRom rom;
    rom.Attach(port);
    auto chan = core::NewUploadChannel();
    int redraws = 0;
    // The callback counts redraws, which shows that a status message also wakes the window.
    core::Window window{[&] { ++redraws; }};
    auto u = makeUploader(port, clock, chan, &window);
    ASSERT_TRUE(u.changeBaud(460800, retrySuffixFor(attempt)));
    ASSERT_EQ(rom.requests.size(), 1u);
    // Two little-endian words: 0x00070800 = 460800, the new speed, then 0x0001C200 = 115200, the
    // speed in use.
    EXPECT_EQ(Bytes(rom.requests[0].begin() + 8, rom.requests[0].end()),
              (Bytes{0x00, 0x08, 0x07, 0x00, 0x00, 0xC2, 0x01, 0x00}));
    const std::string suffix = attempt == 2 ? " (retry 2)" : "";
    EXPECT_EQ(statuses(drain(chan)), (std::vector<std::string>{"Changing baud rate to 460800..." + suffix,
                                                               "✓ Changed baud rate to 460800" + suffix}));
    // One redraw for the opening message and one for the confirmation.
    EXPECT_EQ(redraws, 2);
    // The speed changes after the answer, then 50 ms later the input is flushed.
    std::vector<std::string> tail;
    // Collects speed changes and flushes alone. The expected list therefore also shows that no
    // flush came before the change.
    for (const auto& e : port.Events()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at).count();
      if (e.kind == Event::SetBaud) tail.push_back("baud " + std::to_string(e.value) + "@" + std::to_string(ms));
      if (e.kind == Event::Flush) tail.push_back("flush@" + std::to_string(ms));
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"baud 460800@100", "flush@150"}));
  }
}

TEST(Connection, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakePort&, ScriptedRom&)> setup;
    std::function<core::Status(Uploader&)> run;
    const char* error;
    // Only the opening message is expected in these rows: a failed step must not be confirmed with
    // a tick.
    std::vector<std::string> statuses;
  };
  auto silent = [](FakePort&, ScriptedRom& rom) { rom.override = [](const Bytes&) { return Bytes{}; }; };
  const Case cases[] = {
      {"baud change unanswered",
       silent,
       [](Uploader& u) { return u.changeBaud(460800, ""); },
       "failed to send baud rate change command: failed to read response: timeout reading response (no data received)",
       {"Changing baud rate to 460800..."}},
      {"port speed refused",
       [](FakePort& p, ScriptedRom&) { p.baudError = core::Error("Port speed invalid or not supported"); },
       [](Uploader& u) { return u.changeBaud(460800, ""); },
       "failed to set port baud rate: Port speed invalid or not supported",
       {"Changing baud rate to 460800..."}},
      {"SPI attach refused",
       [](FakePort&, ScriptedRom& rom) {
         // The answer repeats the request's opcode, otherwise command() would skip it as a reply
         // to something else. The first status pair 1, 5 makes the refusal.
         rom.override = [](const Bytes& req) { return responseFrame(req[1], {1, 5, 0, 0}); };
       },
       [](Uploader& u) { return u.spiAttach(" (retry 3)"); },
       "failed to attach SPI flash: command failed: status=0x01, error=0x05",
       {"Configuring SPI flash... (retry 3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    VirtualClock clock;
    ScriptedRom rom;
    c.setup(port, rom);
    rom.Attach(port);
    auto chan = core::NewUploadChannel();
    auto u = makeUploader(port, clock, chan);
    auto r = c.run(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(statuses(drain(chan)), c.statuses);
  }
}

}  // namespace
}  // namespace quennick::esp32
