#pragma once
// What the fuzzers share: a failed check that stops the run with a readable line, a virtual clock,
// the stream a fuzz input describes, and a plain reference decoder of that stream.
//
// A fuzz input is a list of records; each begins with a tag byte:
//   00..7F  a chunk of tag+1 bytes, delivered by the next port read(s)
//   80      an end-of-file indication (a read that returns 0 at once)
//   81      silence until the current decode call's deadline has passed
//   82..FF  a chunk of (tag-0x81)*16 bytes, more than one read buffer for the bigger ones
// A chunk cut short by the end of the input keeps what is there. After the last record the line is
// silent: every read waits out the port's read timeout.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "esp32/clock.h"
#include "esp32/slip.h"
#include "esp32/text.h"
#include "serial/fake_port.h"

namespace quennick::fuzz {

using esp32::Bytes;
using namespace std::chrono_literals;

[[noreturn]] inline void checkFailed(const char* expr, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n  %s\n", file, line, expr, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                     \
  do {                                                                               \
    if (!(cond)) ::quennick::fuzz::checkFailed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

inline std::string hex(const Bytes& b) {
  std::string s;
  for (auto v : b) s += esp32::textf("%02x", v);
  return s;
}

// Time passes only where the code under test sleeps or a read finds the line silent.
class VirtualClock final : public esp32::Clock {
 public:
  TimePoint Now() const override { return TimePoint(now_); }
  void Sleep(std::chrono::nanoseconds d) const override { now_ += d; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  mutable std::chrono::nanoseconds now_{0};
};

struct Record {
  enum Kind { Chunk, EndOfFile, Silence } kind;
  Bytes bytes;
};

inline std::vector<Record> parseRecords(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t tag = data[i++];
    if (tag == 0x80) {
      out.push_back({Record::EndOfFile, {}});
      continue;
    }
    if (tag == 0x81) {
      out.push_back({Record::Silence, {}});
      continue;
    }
    std::size_t len = tag < 0x80 ? std::size_t{tag} + 1 : std::size_t{tag - 0x81u} * 16;
    if (len > size - i) len = size - i;
    if (len == 0) break;
    out.push_back({Record::Chunk, Bytes(data + i, data + i + len)});
    i += len;
  }
  return out;
}

// Serves the records to a FakePort one at a time, as reads ask for them, on the virtual clock: a
// chunk arrives at once, silence lasts past the decode call's deadline, and after the last record
// each read waits out the read timeout.
class Line {
 public:
  Line(std::vector<Record> records, std::chrono::nanoseconds silence, std::chrono::milliseconds readTimeout)
      : records_(std::move(records)), silence_(silence) {
    (void)port.SetReadTimeout(readTimeout);
    port.onIdleRead = [this](std::chrono::milliseconds timeout) {
      if (next_ >= records_.size()) {
        clock.Advance(timeout);
        return;
      }
      const Record& r = records_[next_++];
      switch (r.kind) {
        case Record::Chunk:
          port.Feed(r.bytes);
          break;
        case Record::EndOfFile:
          port.Feed({});
          break;
        case Record::Silence:
          clock.Advance(silence_);
          break;
      }
    };
  }

  bool Exhausted() const { return next_ >= records_.size() && port.PendingInput() == 0; }

  serial::FakePort port;
  VirtualClock clock;

 private:
  std::vector<Record> records_;
  std::size_t next_ = 0;
  std::chrono::nanoseconds silence_;
};

// One decode call's outcome.
struct Decoded {
  bool ok = false;
  Bytes frame;
  std::string error;

  bool operator==(const Decoded&) const = default;
  std::string Describe() const { return ok ? "frame " + hex(frame) : "error \"" + error + "\""; }
};

// The decoder written plainly over the whole stream: byte after byte, with the records' markers where
// the port would return nothing. It keeps no state between calls but its place in the stream and the
// time, which is how the real one must behave whatever the read boundaries were.
class ReferenceDecoder {
 public:
  ReferenceDecoder(const std::vector<Record>& records, std::chrono::nanoseconds silence,
                   std::chrono::milliseconds readTimeout)
      : silence_(silence), readTimeout_(readTimeout) {
    for (const auto& r : records) {
      if (r.kind == Record::Chunk) {
        for (auto b : r.bytes) items_.push_back(b);
      } else {
        items_.push_back(r.kind == Record::EndOfFile ? EndOfInput : SilenceFor);
      }
    }
  }

  bool Exhausted() const { return pos_ >= items_.size(); }

  Decoded Decode(std::chrono::nanoseconds timeout) {
    const auto deadline = now_ + timeout;
    Bytes frame;
    bool started = false, escaped = false;
    std::size_t raw = 0;
    for (;;) {
      // A read that brought nothing: the pause after it, then the deadline test.
      auto nothing = [&](std::chrono::nanoseconds waited) -> bool {
        now_ += waited + 1ms;
        return now_ > deadline;
      };
      auto timedOut = [&] {
        Decoded d;
        d.error = raw == 0 ? std::string("timeout reading response (no data received)")
                           : esp32::textf("timeout reading response (read %zu raw bytes, got %zu decoded bytes)", raw,
                                          frame.size());
        return d;
      };
      if (pos_ >= items_.size()) {
        if (nothing(readTimeout_)) return timedOut();
        continue;
      }
      const int item = items_[pos_++];
      if (item == EndOfInput) {
        if (nothing(0ns)) return timedOut();
        continue;
      }
      if (item == SilenceFor) {
        if (nothing(silence_)) return timedOut();
        continue;
      }
      ++raw;
      const auto b = static_cast<std::uint8_t>(item);
      if (!started) {
        started = b == esp32::SLIP_END;
        continue;
      }
      if (b == esp32::SLIP_END) return {true, frame, ""};
      if (escaped) {
        escaped = false;
        if (b == esp32::SLIP_ESC_END) {
          frame.push_back(esp32::SLIP_END);
        } else if (b == esp32::SLIP_ESC_ESC) {
          frame.push_back(esp32::SLIP_ESC);
        } else {
          return {false, {}, esp32::textf("invalid SLIP escape sequence: 0x%02x", b)};
        }
      } else if (b == esp32::SLIP_ESC) {
        escaped = true;
      } else {
        frame.push_back(b);
      }
    }
  }

 private:
  static constexpr int EndOfInput = -1, SilenceFor = -2;
  std::vector<int> items_;
  std::size_t pos_ = 0;
  std::chrono::nanoseconds now_{0};
  std::chrono::nanoseconds silence_;
  std::chrono::milliseconds readTimeout_;
};

// The fuzz targets, callable from libFuzzer's entry and from the corpus replay test.
int FuzzSlipDecode(const std::uint8_t* data, std::size_t size);
int FuzzCommand(const std::uint8_t* data, std::size_t size);
int FuzzImage(const std::uint8_t* data, std::size_t size);

}  // namespace quennick::fuzz
