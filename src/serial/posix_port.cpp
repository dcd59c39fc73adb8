// The serial port on POSIX terminals: termios for the line settings, poll for the read timeout,
// ioctl and flock for exclusive access, ioctl for the modem-control lines.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/system_error.h"
#include "serial/port.h"

namespace quennick::serial {
namespace {

using core::Error;
using core::ErrorKind;
using core::Fail;

std::optional<speed_t> speedConstant(int baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return std::nullopt;
  }
}

using core::KindOfErrno;

// The failures of opening a port and reading its settings: a busy device, a refused one, a name with
// nothing behind it and a path that is no terminal in words of our own, any other in the system's.
Error openError(int err) {
  const ErrorKind kind = KindOfErrno(err);
  if (kind == ErrorKind::PortBusy) return Error(kind, err, PortBusyText);
  if (kind == ErrorKind::PermissionDenied) return Error(kind, err, PermissionDeniedText);
  if (err == ENOENT) return Error(kind, err, NoSuchPortText);
  if (kind == ErrorKind::NotASerialPort) return Error(kind, err, NotASerialPortText);
  return SystemError(err);
}

// Asks the driver to hand each received byte on at once. USB serial bridges otherwise hold short
// answers back (an FTDI adapter up to its 16 ms latency timer), which adds up over a thousand blocks
// that each wait for their answer. Drivers without the setting (pseudo-terminals) refuse; that is fine.
void askForLowLatency(int fd) {
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  if (ss.flags & ASYNC_LOW_LATENCY) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  (void)::ioctl(fd, TIOCSSERIAL, &ss);
}

bool deviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EBADF; }

// 8N1 at `speed` on top of whatever `t` holds.
void setLine(termios& t, speed_t speed) {
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
}

// Gives the line back with the settings it was found with, dropping the output still queued at the
// old speed first. Hardware flow control is left off: on a USB adapter it hands the RTS line to the
// chip, and RTS asserted alone holds the receiver's EN low, in reset. The modem lines' levels are not
// given back either: the upload leaves DTR and RTS both released, the receiver running its firmware,
// and the hang-up on close that HUPCL asks for (kept as found) drops lines that are already down.
void giveBack(int fd, const termios& found) {
  termios t = found;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  (void)::tcsetattr(fd, TCSANOW, &t);
}

class PosixPort final : public Port {
 public:
  PosixPort(int fd, TerminalCalls calls, std::optional<termios> found = std::nullopt)
      : fd_(fd), sys_(std::move(calls)), found_(found) {}
  ~PosixPort() override { (void)Close(); }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (fd_ < 0) return Fail(ClosedError());
    if (buf.empty()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(SystemError(errno));
      }
      if (r == 0) return 0;
      if (p.revents & POLLNVAL) return Fail(ClosedError());
      if (p.revents & POLLIN) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          if (deviceGone(errno)) return Fail(ClosedError());
          return Fail(SystemError(errno));
        }
        // read() gave 0: an end-of-file, unless the line hung up.
        if (p.revents & (POLLHUP | POLLERR)) return Fail(ClosedError());
        return 0;
      }
      if (p.revents & (POLLHUP | POLLERR)) return Fail(ClosedError());
    }
  }

  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (fd_ < 0) return Fail(ClosedError());
    std::size_t done = 0;
    auto stalledAt = sys_.now() + WriteStallLimit;
    // Until the write has gone out whole, what the driver holds of it may never leave.
    unsentOutput_ = true;
    while (done < data.size()) {
      const long n = sys_.write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalledAt - sys_.now());
          if (left.count() <= 0) return Fail(Error(ErrorKind::WriteStalled, WriteStalledText));
          sys_.poll(fd_, POLLOUT, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
          continue;
        }
        if (deviceGone(errno)) return Fail(ClosedError());
        return Fail(SystemError(errno));
      }
      done += static_cast<std::size_t>(n);
      stalledAt = sys_.now() + WriteStallLimit;
    }
    unsentOutput_ = false;
    return done;
  }

  core::Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    if (fd_ < 0) return Fail(ClosedError());
    timeout_ = timeout < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : timeout;
    return {};
  }

  core::Status ResetInputBuffer() override {
    if (fd_ < 0) return Fail(ClosedError());
    if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(SystemError(errno));
    return {};
  }

  core::Status ResetBuffers() override {
    if (fd_ < 0) return Fail(ClosedError());
    if (::tcflush(fd_, TCIOFLUSH) != 0) return Fail(SystemError(errno));
    unsentOutput_ = false;
    return {};
  }

  core::Status SetDTR(bool on) override { return modemLine(TIOCM_DTR, on); }
  core::Status SetRTS(bool on) override { return modemLine(TIOCM_RTS, on); }

  core::Status SetBaudRate(int baud) override {
    if (fd_ < 0) return Fail(ClosedError());
    auto speed = speedConstant(baud);
    if (!speed) return Fail(ErrorKind::SpeedNotSupported, SpeedNotSupportedText);
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return Fail(errno == EIO ? ClosedError() : SystemError(errno));
    setLine(t, *speed);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return Fail(errno == EIO ? ClosedError() : SystemError(errno));
    return {};
  }

  core::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // After a write that failed, the driver may hold output the line will never take, and close()
    // waits for it up to the driver's closing wait (30 s on a USB adapter): it is dropped first.
    if (unsentOutput_) (void)sys_.tcflush(fd, TCOFLUSH);
    if (found_) giveBack(fd, *found_);
    (void)::ioctl(fd, TIOCNXCL);  // a pseudo-terminal keeps the flag while its master lives
    (void)::flock(fd, LOCK_UN);
    if (sys_.close(fd) != 0) return Fail(SystemError(errno));
    return {};
  }

 private:
  core::Status modemLine(int bit, bool on) {
    if (fd_ < 0) return Fail(ClosedError());
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return Fail(SystemError(errno));
    return {};
  }

  int fd_;
  TerminalCalls sys_;
  bool unsentOutput_ = false;     // the last write did not go out whole
  std::optional<termios> found_;  // the line's settings when it was opened, given back on Close()
  std::chrono::milliseconds timeout_{0};
};

}  // namespace

TerminalCalls SystemTerminalCalls() {
  return {
      .write = [](int fd, const void* data, std::size_t size) -> long { return ::write(fd, data, size); },
      .poll =
          [](int fd, short events, int timeoutMs) {
            pollfd p{fd, events, 0};
            return ::poll(&p, 1, timeoutMs);
          },
      .tcflush = [](int fd, int queue) { return ::tcflush(fd, queue); },
      .close = [](int fd) { return ::close(fd); },
      .now = [] { return std::chrono::steady_clock::now(); },
  };
}

PortPtr AdoptTerminal(int fd, TerminalCalls calls) { return std::make_unique<PosixPort>(fd, std::move(calls)); }

bool IsStandardSpeed(int baud) { return speedConstant(baud).has_value(); }

core::Error ClosedError() { return Error(ErrorKind::PortClosed, PortClosedText); }

core::Error SystemError(int err) { return core::SystemFailure(err); }

std::string SystemErrorText(int err) { return core::SystemText(err); }

core::Result<PortPtr> Open(const std::string& path, int baud) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Fail(openError(errno));
  }
  // Exclusive mode (below) does not hold root back, and factory scripts run under sudo: a second
  // program that opened the line mid-upload would reset the device and spoil both uploads. Every
  // opener takes this lock before it touches the line, root included; the lock goes with the close
  // (or with the process). A file system that cannot lock leaves exclusive mode alone to guard.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return Fail(Error(ErrorKind::PortBusy, EWOULDBLOCK, PortBusyText));
  }
  std::optional<termios> found;
  auto invalid = [fd, &found](const char* what, Error cause) {
    if (found) giveBack(fd, *found);
    (void)::ioctl(fd, TIOCNXCL);
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
    return Fail(core::Wrap(InvalidPortText, core::Wrap(what, std::move(cause))));
  };

  termios t{};
  if (::tcgetattr(fd, &t) != 0) return invalid("error getting term settings", openError(errno));
  found = t;
  // Nobody else may open the line while we use it (root is not held back by this).
  (void)::ioctl(fd, TIOCEXCL);
  // The line stays non-blocking: a line without carrier does not hold the open, reads wait in poll()
  // for their timeout, and a write waits in poll() too, so a hung adapter cannot hold it for ever.

  // Raw bytes: no echo, no line editing, no translation, no software flow control. A read returns
  // what is there at once; the read timeout is kept with poll().
  ::cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return invalid("error setting term settings", SystemError(errno));

  auto speed = speedConstant(baud);
  if (!speed) return invalid("error configuring port", Error(ErrorKind::SpeedNotSupported, SpeedNotSupportedText));
  setLine(t, *speed);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return invalid("error configuring port", SystemError(errno));
  askForLowLatency(fd);

  return std::make_unique<PosixPort>(fd, SystemTerminalCalls(), found);
}

}  // namespace quennick::serial
