/*
 * Plays a serial port, and the system calls beneath one, in memory. Feed queues chunks that Read
 * takes from the front, while writes and line changes go through record into an event list that
 * callers get back as copies. One mutex guards the queue, the events and the state flags; Feed and
 * Hangup signal a waiting Read once they have released it. The hooks run with it released too, so
 * they may call back into the port. FakeTerminal stands apart and takes no lock.
 */
#include "serial/fake_port.h"

#include <algorithm>
#include <cerrno>

#include <termios.h>

namespace quennick::serial {

using core::Fail;

void FakePort::Feed(std::vector<std::uint8_t> chunk) {
  {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(chunk));
  }
  arrived_.notify_all();
}

void FakePort::Hangup() {
  {
    std::lock_guard lock(mu_);
    hungUp_ = true;
  }
  arrived_.notify_all();
}

// Locks mu_ itself, so callers must have let go of it first: the mutex is not recursive.
void FakePort::record(Event e) {
  if (now) e.at = now();
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<FakePort::Event> FakePort::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::vector<std::uint8_t>> FakePort::Writes() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& e : events_)
    if (e.kind == Event::Write) out.push_back(e.bytes);
  return out;
}

std::size_t FakePort::ReadCalls() const {
  std::lock_guard lock(mu_);
  return readCalls_;
}

std::size_t FakePort::PendingInput() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& c : input_) n += c.size();
  return n;
}

bool FakePort::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

core::Result<std::size_t> FakePort::Read(std::span<std::uint8_t> buf) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ClosedError());
  ++readCalls_;
  if (input_.empty() && !hungUp_) {
    if (onIdleRead) {
      // Copied while still locked, since SetReadTimeout may change it once the hook runs; the hook
      // can Feed, so the queue is checked again below.
      auto timeout = timeout_;
      lock.unlock();
      onIdleRead(timeout);
      lock.lock();
    } else {
      arrived_.wait_for(lock, timeout_, [&] { return !input_.empty() || hungUp_; });
    }
  }
  // Queued input goes out before a hangup is reported.
  if (input_.empty()) {
    if (hungUp_) return Fail(ClosedError());
    return 0;
  }
  auto& chunk = input_.front();
  // A 10-byte chunk read through a 4-byte buffer comes as 4, 4 and 2 bytes, and is dropped when
  // used up. An empty chunk gives 0 and is dropped at once.
  std::size_t n = std::min(chunk.size(), buf.size());
  std::copy_n(chunk.begin(), n, buf.begin());
  chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  if (chunk.empty()) input_.pop_front();
  return n;
}

core::Result<std::size_t> FakePort::Write(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || hungUp_) return Fail(ClosedError());
  }
  // Ahead of record, so a write failed on demand leaves no event and never reaches onWrite.
  if (writeError) return Fail(*writeError);
  record({.kind = Event::Write, .bytes = {data.begin(), data.end()}});
  if (onWrite) onWrite(*this, data);
  return data.size();
}

core::Status FakePort::SetReadTimeout(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ClosedError());
    timeout_ = timeout;
  }
  record({.kind = Event::SetTimeout, .value = timeout.count()});
  return {};
}

core::Status FakePort::ResetInputBuffer() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ClosedError());
    input_.clear();
  }
  record({.kind = Event::Flush});
  // Even when this fails, the input is already gone and the flush recorded.
  if (flushError) return Fail(*flushError);
  return {};
}

core::Status FakePort::SetDTR(bool on) {
  // Recorded before the checks, so a refused attempt shows among the events too, unlike a refused
  // speed change.
  record({.kind = Event::SetDTR, .on = on});
  if (IsClosed()) return Fail(ClosedError());
  if (!modemLinesWork) return Fail(SystemError(ENOTTY));
  return {};
}

core::Status FakePort::SetRTS(bool on) {
  record({.kind = Event::SetRTS, .on = on});
  if (IsClosed()) return Fail(ClosedError());
  if (!modemLinesWork) return Fail(SystemError(ENOTTY));
  return {};
}

core::Status FakePort::SetBaudRate(int baud) {
  if (IsClosed()) return Fail(ClosedError());
  if (baudError) return Fail(*baudError);
  record({.kind = Event::SetBaud, .value = baud});
  return {};
}

core::Status FakePort::Close() {
  {
    std::lock_guard lock(mu_);
    // A repeated close succeeds without adding a second event.
    if (closed_) return {};
    closed_ = true;
  }
  record({.kind = Event::Close});
  arrived_.notify_all();
  return {};
}

// The callbacks hold this object's address, so it must outlive them and stay where it is.
TerminalCalls FakeTerminal::Calls() {
  return {
      .write = [this](int, const void*, std::size_t size) -> long {
        calls.push_back("write");
        // With accepts at 5, a write of 8 returns 5 and the next one -1 with errno set.
        const std::size_t n = std::min(size, accepts);
        if (n == 0) {
          errno = writeErrno != 0 ? writeErrno : EAGAIN;
          return -1;
        }
        accepts -= n;
        return static_cast<long>(n);
      },
      .poll =
          [this](int, short, int timeoutMs) {
            calls.push_back("poll");
            // The whole timeout passes at once on the fake clock, and 0 reports that no event
            // came.
            clock += std::chrono::milliseconds(timeoutMs);
            return 0;
          },
      .tcflush =
          [this](int, int queue) {
            calls.push_back(queue == TCOFLUSH   ? "tcflush output"
                            : queue == TCIFLUSH ? "tcflush input"
                                                : "tcflush both");
            return 0;
          },
      .close =
          [this](int) {
            calls.push_back("close");
            return 0;
          },
      .now = [this] { return clock; },
  };
}

}  // namespace quennick::serial
