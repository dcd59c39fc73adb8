#pragma once
// An in-memory serial port for tests: scripted input, a record of everything done to the line, and
// failures on demand. Reads wait for the read timeout in real time unless a test hands in its own
// idle hook (a virtual clock), so timing can be checked either way.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serial/port.h"

namespace quennick::serial {

class FakePort final : public Port {
 public:
  struct Event {
    enum Kind { Write, SetDTR, SetRTS, Flush, SetBaud, SetTimeout, Close } kind;
    std::vector<std::uint8_t> bytes;  // Write: what was written
    bool on = false;                  // SetDTR, SetRTS
    long long value = 0;              // SetBaud: the speed; SetTimeout: milliseconds
    std::chrono::nanoseconds at{};    // the time stamp from `now`, if set
  };

  FakePort() = default;

  // Bytes that later reads deliver, one chunk per read (a chunk bigger than the read buffer is split
  // over several reads). An empty chunk is one end-of-file indication. Safe from any thread.
  void Feed(std::vector<std::uint8_t> chunk);
  // The device went away: reads and writes fail with "Port has been closed" once the input is used up.
  void Hangup();

  // Sees every write (after it is recorded) and may Feed the answer.
  std::function<void(FakePort&, std::span<const std::uint8_t>)> onWrite;
  // Called, without waiting, when a read finds no input, with the read timeout: a virtual clock
  // advances here. Without it a read waits for the timeout in real time.
  std::function<void(std::chrono::milliseconds)> onIdleRead;
  // Time stamps for the event record.
  std::function<std::chrono::nanoseconds()> now;

  // Failures on demand.
  std::optional<core::Error> writeError;
  std::optional<core::Error> baudError;
  std::optional<core::Error> flushError;
  // A pseudo-terminal has no modem lines; neither has this port unless told otherwise.
  bool modemLinesWork = false;

  std::vector<Event> Events() const;
  std::vector<std::vector<std::uint8_t>> Writes() const;
  std::size_t ReadCalls() const;
  std::size_t PendingInput() const;
  bool IsClosed() const;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  core::Status SetReadTimeout(std::chrono::milliseconds timeout) override;
  core::Status ResetInputBuffer() override;
  core::Status SetDTR(bool on) override;
  core::Status SetRTS(bool on) override;
  core::Status SetBaudRate(int baud) override;
  core::Status Close() override;

 private:
  void record(Event e);

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::vector<std::uint8_t>> input_;
  std::vector<Event> events_;
  std::size_t readCalls_ = 0;
  std::chrono::milliseconds timeout_{0};
  bool closed_ = false;
  bool hungUp_ = false;
};

// The system calls under a POSIX port (AdoptTerminal), played in memory: each call is recorded in
// order ("write", "poll", "tcflush output", "close"); the line takes `accepts` bytes and then none
// (EAGAIN), or fails with `writeErrno` once they went; the clock moves only while a poll waits.
class FakeTerminal {
 public:
  std::size_t accepts = SIZE_MAX;
  int writeErrno = 0;  // 0: a full line answers EAGAIN
  std::vector<std::string> calls;
  std::chrono::steady_clock::time_point clock{};

  TerminalCalls Calls();
};

}  // namespace quennick::serial
