// The line: the pseudo-terminal, SLIP framing both ways, the host's speed against the device's, and
// the timing model that holds each answer back by its wire time and the device's own work.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim.h"

namespace quennick::devsim {
namespace {

constexpr std::uint8_t END = 0xC0, ESC = 0xDB, ESC_END = 0xDC, ESC_ESC = 0xDD;
constexpr const char* NOISE_TEXT = "\r\n~noise~\x01\xfe\r\n";

struct Speed {
  int baud;
  speed_t constant;
};
constexpr Speed SPEEDS[] = {{9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                            {115200, B115200},   {230400, B230400},   {460800, B460800},   {921600, B921600},
                            {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}};

// What a UART makes of bytes sent at another speed: framing errors and stray bits, never a frame
// delimiter or an escape.
constexpr std::uint8_t GARBAGE[] = {0x00, 0xF0, 0x80, 0xFE, 0xE6, 0x78, 0xF8, 0x1E};

}  // namespace

std::uint32_t word(const Bytes& d, std::size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (std::uint32_t{d[at + 3]} << 24);
}

Bytes slipFrame(const Bytes& packet) {
  Bytes out{END};
  for (auto b : packet) {
    if (b == END) {
      out.insert(out.end(), {ESC, ESC_END});
    } else if (b == ESC) {
      out.insert(out.end(), {ESC, ESC_ESC});
    } else {
      out.push_back(b);
    }
  }
  out.push_back(END);
  return out;
}

std::optional<speed_t> speedConstant(int baud) {
  for (auto s : SPEEDS)
    if (s.baud == baud) return s.constant;
  return std::nullopt;
}

std::string errnoText(int err) { return std::strerror(err); }

core::Result<std::pair<int, std::string>> openPty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return core::Fail("cannot create a pseudo-terminal: " + errnoText(errno));
  char name[128];
  int one = 1;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0 ||
      ::ioctl(m, TIOCPKT, &one) != 0) {
    int err = errno;
    ::close(m);
    return core::Fail("cannot set up the pseudo-terminal: " + errnoText(err));
  }
  termios t{};
  if (::tcgetattr(m, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(m, TCSANOW, &t);
  }
  return std::pair{m, std::string(name)};
}

std::optional<speed_t> Simulator::Impl::hostSpeed() const {
  termios t{};
  // On a pseudo-terminal's master side, the terminal settings are the slave's: the host's line.
  if (master < 0 || ::tcgetattr(master, &t) != 0) return std::nullopt;
  return ::cfgetospeed(&t);
}

bool Simulator::Impl::hostAtOtherSpeed() const {
  const auto host = hostSpeed();
  return host && *host != speedConstant(baud).value_or(B0);
}

void Simulator::Impl::writeLine(const std::uint8_t* p, std::size_t n) {
  const auto giveUp = Clock::now() + std::chrono::milliseconds(200);
  while (n > 0 && master >= 0) {
    ssize_t w = ::write(master, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // The host does not read (or is gone): wait a little for room, then drop the rest as a line would.
    if (w < 0 && errno == EAGAIN && Clock::now() < giveUp) {
      pollfd pf{master, POLLOUT, 0};
      ::poll(&pf, 1, 10);
      continue;
    }
    return;
  }
}

void Simulator::Impl::toHost(const Bytes& bytes) {
  if (!hostAtOtherSpeed()) return writeLine(bytes.data(), bytes.size());
  // The host listens at another speed: it reads garbage, as from a real UART.
  Bytes garbled(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) garbled[i] = GARBAGE[bytes[i] % std::size(GARBAGE)];
  writeLine(garbled.data(), garbled.size());
  std::lock_guard lock(mu);
  ++stats.garbledAnswers;
}

void Simulator::Impl::onFlush(bool bothWays) {
  chaosHostSeen();
  // With the modem lines watched, a flush is only a flush: the chip never sees it.
  if (modemFd >= 0) return;
  // Without them the reset cannot be seen as such: the first flush after the host opened the line
  // (the last step of the reset sequence) stands for it, and so does any flush while the device is
  // out of the loader or running at another speed than the host's line.
  // A flush of both ways (input and output) is the host holding the chip in reset for a start from
  // flash: the restart after a write, or the reset into the application before the loader that hears
  // what the receiver runs. So, in the same session, is the input flush a host makes while it holds
  // the chip in reset for the restart (after FLASH_END, or back at the ROM's speed after a session
  // at another).
  int flashEnds = 0;
  {
    std::lock_guard lock(mu);
    flashEnds = stats.flashEnds;
  }
  const bool afterFlashEnd = !inLoader && flashEnds > flashEndsRestarted;
  const bool backAtRomSpeed = inLoader && synced && baud != ROM_BAUD && hostSpeed() == speedConstant(ROM_BAUD);
  if (bothWays || (!hostReopened && (afterFlashEnd || backAtRomSpeed))) {
    hostReopened = false;
    flashEndsRestarted = flashEnds;
    inLoader = synced = false;
    job = {};
    baud = ROM_BAUD;  // the restarted chip's UART
    {
      std::lock_guard lock(mu);
      stats.baud = baud;
    }
    startFromFlash(Clock::now());
    return;
  }
  if (hostReopened || !inLoader || hostAtOtherSpeed()) {
    reset();
    flashEndsRestarted = flashEnds;  // a FLASH_END before it is no longer waiting for its restart
  }
  hostReopened = false;
}

void Simulator::Impl::onBytes(const std::uint8_t* p, std::size_t n) {
  chaosHostSeen();
  const int thisLine = line;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (!inFrame) {
      if (b == END) {
        inFrame = true;
        escaped = badFrame = false;
        frame.clear();
        rawLen = 1;
      }
      continue;
    }
    ++rawLen;
    if (b == END) {
      if (frame.empty() && !badFrame) {  // two delimiters in a row: the second opens the frame
        rawLen = 1;
        continue;
      }
      inFrame = false;
      if (!badFrame) onFrame(frame, rawLen);
      if (master < 0 || line != thisLine) return;  // hung up: the rest never reached the device
      continue;
    }
    if (badFrame) continue;
    if (escaped) {
      escaped = false;
      if (b == ESC_END) {
        frame.push_back(END);
      } else if (b == ESC_ESC) {
        frame.push_back(ESC);
      } else {
        badFrame = true;  // the ROM drops a frame it cannot decode
      }
      continue;
    }
    if (b == ESC) {
      escaped = true;
    } else {
      frame.push_back(b);
    }
  }
}

void Simulator::Impl::answer(std::uint8_t op, std::size_t requestWire, Bytes payload, std::uint8_t status,
                             std::uint8_t error, double deviceMs, std::function<void()> after, int copies,
                             std::uint32_t value) {
  if (extra.halfData) payload.resize(payload.size() / 2);
  Bytes packet{0x01, op};
  const std::size_t size = payload.size() + 4;
  packet.push_back(static_cast<std::uint8_t>(size));
  packet.push_back(static_cast<std::uint8_t>(size >> 8));
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<std::uint8_t>(value >> (8 * i)));  // READ_REG's word
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.insert(packet.end(), {status, error, 0, 0});  // the ESP32 ROM sends four status bytes
  const Bytes one = slipFrame(packet);

  Out out;
  if (faults.noise) out.bytes.assign(NOISE_TEXT, NOISE_TEXT + std::strlen(NOISE_TEXT));
  out.bytes.insert(out.bytes.end(), extra.junk.begin(), extra.junk.end());
  for (int i = 0; i < copies; ++i) out.bytes.insert(out.bytes.end(), one.begin(), one.end());
  out.after = std::move(after);

  auto start = Clock::now();
  if (!outs.empty()) start = std::max(start, outs.back().at);
  out.at = start + extra.delay;
  extra = {};
  if (opt.line.enabled) {
    // 8N1: ten bits on the wire for every byte, at the speed the line runs at now.
    const double wireSecs = static_cast<double>(requestWire + out.bytes.size()) * 10.0 / baud;
    const auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(wireSecs + deviceMs / 1000.0));
    out.at += busy;
    std::lock_guard lock(mu);
    stats.busy += busy;
  }
  outs.push_back(std::move(out));
}

// The decoder and the answers in flight: what a reset or a new line drops.
void Simulator::Impl::clearLine() {
  outs.clear();
  inFrame = escaped = badFrame = false;
  frame.clear();
}

void Simulator::Impl::hangup() {
  ::close(master);
  master = -1;
  outs.clear();
  bool vanish = false;
  {
    std::lock_guard lock(mu);
    stats.hungUp = true;
    if (chaosOn()) {
      vanish = !chaosLog.empty() && chaosLog.back().kind == ChaosKind::Replug;
      plugged = false;
    }
  }
  if (chaosOn()) {
    chaosEnd();
    if (vanish) {
      // Gone from the system for a moment, name and all; then plugged in again.
      if (!opt.linkPath.empty()) ::unlink(opt.linkPath.c_str());
      plugAt = Clock::now() + opt.chaos.awayFor;
      return;
    }
  } else if (!opt.replug) {
    return;
  }
  // Plugged in again: a new line, a device that starts in its application.
  plugIn();
}

void Simulator::Impl::hostClosed() {
  if (hostGone) return;
  hostGone = true;
  {
    std::lock_guard lock(mu);
    ++stats.hostCloses;
    if (lastStartAt) stats.listenedToStart = Clock::now() - *lastStartAt;
  }
  lastStartAt.reset();
  if (chaosOn()) {
    chaosEnd();
    chaosDraw();
  }
}

}  // namespace quennick::devsim
