// The simulator's thread: one loop that sends what is due, follows the modem lines, and reads the
// host's bytes and flushes from the pseudo-terminal's master side; and the public face around it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "sim.h"

namespace quennick::devsim {
namespace {

// The chip's boot is settled this long after it is due, so that a line change made just before it
// has arrived over the socket.
constexpr auto BOOT_SLACK = std::chrono::milliseconds(1);

}  // namespace

// Each turn settles a due boot, sends due answers, prints the console, then sleeps in ppoll until
// the earliest deadline or a ready descriptor, and takes at most one read from the master. It
// returns once stopFd is readable, or when ppoll fails with anything but EINTR.
void Simulator::Impl::run() {
  // Answers held back by the line model go out on time, not up to the default 50 µs late.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  // One status byte of packet mode, then up to 4096 bytes of data.
  std::uint8_t buf[4097];
  for (;;) {
    auto now = Clock::now();
    if (bootAt && now >= *bootAt + BOOT_SLACK) {
      // Line changes still queued in the socket may carry a stamp from before the boot was due, so
      // they are applied first. With EN released at 0 ms the boot is due at 5 ms and looked at
      // from 6 ms; an IO0 release stamped 4.9 ms still decides it. If such a change clears bootAt,
      // settleBoot does nothing.
      if (modemFd >= 0) readModem();
      settleBoot(Clock::now());
    }
    // Send what is due.
    now = Clock::now();
    while (!outs.empty() && outs.front().at <= now) {
      // Taken off the queue before it is sent, so that the callback may change the queue.
      Out out = std::move(outs.front());
      outs.pop_front();
      toHost(out.bytes);
      // Runs after the bytes are handed on: the answer to CHANGE_BAUDRATE goes out while `baud`
      // still holds the old speed.
      if (out.after) out.after();
    }
    printConsole(now);

    pollfd fds[3] = {{stopFd, POLLIN, 0}, {modemFd, POLLIN, 0}, {master, POLLIN, 0}};
    // A negative descriptor is skipped by poll: no modem socket, or nothing to read from the line.
    std::optional<Clock::time_point> wake;
    if (!outs.empty()) {
      fds[2].fd = -1;  // busy: the device reads nothing more until its answer is out
      wake = outs.front().at;
    } else if (hostGone) {
      // The master reports a hang-up for as long as nobody has the slave open: look again shortly.
      fds[2].fd = -1;
      wake = now + std::chrono::milliseconds(2);
    }
    // With no deadline yet, value_or compares this one with itself; otherwise the earlier of the
    // two wins. The next two lines do the same.
    if (bootAt) wake = std::min(wake.value_or(*bootAt + BOOT_SLACK), *bootAt + BOOT_SLACK);
    if (const auto chaos = chaosWake()) wake = std::min(wake.value_or(*chaos), *chaos);
    if (const auto printing = consoleWake()) wake = std::min(wake.value_or(*printing), *printing);
    timespec ts{};
    if (wake) {
      // A deadline that passed meanwhile would give a negative time, which ppoll refuses with
      // EINVAL, and that would end the loop; hence the floor of zero.
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*wake - Clock::now(), Clock::duration::zero()))
              .count();
      ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    // Without a deadline the timeout is null, and the thread sleeps until a descriptor wakes it.
    const int r = ::ppoll(fds, 3, wake ? &ts : nullptr, nullptr);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;
    if (fds[1].revents & POLLIN) readModem();
    chaosTimers();
    // readModem and chaosTimers may have changed the state since the poll. If an answer is queued
    // now, the host's bytes stay in the line until it is out.
    if (master < 0 || !outs.empty()) continue;
    if (hostGone) {
      // A zero timeout only asks for the state: once POLLHUP is gone, some process has the slave
      // open again.
      pollfd pf{master, POLLIN, 0};
      if (::poll(&pf, 1, 0) >= 0 && !(pf.revents & POLLHUP)) {
        hostGone = false;
        hostReopened = true;
      }
      continue;
    }
    // The master was left out of this turn's poll, so its revents say nothing, even if the queue
    // has been emptied since.
    if (fds[2].fd < 0) continue;
    if (fds[2].revents & POLLIN) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        // Packet mode: a leading 0 means data; anything else is a status such as an input flush.
        if (buf[0] == TIOCPKT_DATA) {
          onBytes(buf + 1, static_cast<std::size_t>(n - 1));
        } else if (buf[0] & TIOCPKT_FLUSHREAD) {
          // A flush of input alone gives onFlush(false), one of both directions onFlush(true); one
          // of output alone is ignored.
          onFlush((buf[0] & TIOCPKT_FLUSHWRITE) != 0);
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      hostClosed();  // EIO: the slave side was closed
      continue;
    }
    if (fds[2].revents & (POLLHUP | POLLERR)) hostClosed();
  }
}

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before Impl goes: destroying a joinable std::thread terminates the
// program.
Simulator::~Simulator() { Stop(); }

core::Result<std::unique_ptr<Simulator>> Simulator::Start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  impl->faults = options.faults;
  // Erased NOR flash reads 0xFF, and since writes only clear bits, a block can be written here
  // without an erase first.
  impl->flash.assign(options.flashSize, 0xFF);
  if (!options.application.empty()) {
    if (APP_OFFSET + options.application.size() > options.flashSize)
      return core::Fail("the application does not fit in the flash at 0x10000");
    std::copy(options.application.begin(), options.application.end(),
              impl->flash.begin() + static_cast<std::ptrdiff_t>(APP_OFFSET));
  }
  impl->chaosRng.seed(options.chaos.seed);

  auto pty = openPty();
  if (!pty) return core::Fail(pty.error());
  const int m = pty->first;
  impl->master = m;
  impl->ptyPath = pty->second;

  if (!options.linkPath.empty()) {
    struct stat st {};
    // lstat looks at the link itself, so one left dangling is found and replaced, while anything
    // but a link is refused.
    if (::lstat(options.linkPath.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        ::close(m);
        return core::Fail("cannot link " + options.linkPath + ": a file of that name exists");
      }
      ::unlink(options.linkPath.c_str());
    }
    if (::symlink(impl->ptyPath.c_str(), options.linkPath.c_str()) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(m);
      return core::Fail("cannot link " + options.linkPath + ": " + errnoText(err));
    }
  }
  // Covers the line and its link only; once the modem socket is open, a failure must also call
  // closeModem.
  auto undo = [&] {
    ::close(m);
    if (!options.linkPath.empty()) ::unlink(options.linkPath.c_str());
  };
  if (auto r = impl->openModem(); !r) {
    undo();
    return core::Fail(r.error());
  }

  impl->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stopFd < 0) {
    int err = errno;
    undo();
    impl->closeModem();
    return core::Fail("cannot create an event: " + errnoText(err));
  }
  // Drawn before the thread exists, so its own fields can be set here without a race.
  if (impl->chaosOn()) impl->chaosDraw();
  // Moving the unique_ptr into the Simulator leaves the Impl where it is, so this pointer holds
  // until Stop has joined the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

void Simulator::Stop() {
  // Held to the end, so a second caller returns only when the teardown is complete.
  std::lock_guard lock(impl_->stopMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::uint64_t v = 1;
  (void)!::write(impl_->stopFd, &v, sizeof v);
  // Everything below closes or changes what run() uses, so it has to wait for the join.
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->master >= 0) ::close(impl_->master);
  impl_->master = -1;
  ::close(impl_->stopFd);
  if (impl_->holderFd >= 0) impl_->chaosRelease();
  if (impl_->stallFd >= 0) {
    (void)::tcflow(impl_->stallFd, TCOON);
    ::close(impl_->stallFd);
    impl_->stallFd = -1;
  }
  impl_->closeModem();
  if (!impl_->opt.linkPath.empty()) ::unlink(impl_->opt.linkPath.c_str());
}

std::string Simulator::PtyPath() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ptyPath;
}

// A replug changes the pseudo-terminal's path, so the link's fixed name is preferred when there is
// one.
std::string Simulator::PortPath() const { return impl_->opt.linkPath.empty() ? PtyPath() : impl_->opt.linkPath; }

std::vector<std::uint8_t> Simulator::Flash() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flash;
}

bool Simulator::Holds(std::size_t offset, const std::vector<std::uint8_t>& data) const {
  std::lock_guard lock(impl_->mu);
  const auto& f = impl_->flash;
  // Subtracting instead of adding keeps a huge offset from wrapping round. For 2 bytes at the last
  // offset, 2 <= 1 fails; empty data at the very end passes.
  return offset <= f.size() && data.size() <= f.size() - offset &&
         std::equal(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
}

Stats Simulator::GetStats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

ChaosFault Simulator::ChaosOf(int session) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& f : impl_->chaosLog)
    if (f.session == session) return f;
  // The log keeps only the latest sessions, so an older number also ends here, with session -1.
  ChaosFault none;
  none.session = -1;
  return none;
}

// Waits for a current session numbered above `after`, with the device plugged in, and returns its
// number, or -1 on timeout. After 3, if session 4 has ended and 5 is running, the answer is 5.
int Simulator::AwaitSession(int after, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  auto ready = [&] {
    const auto& log = impl_->chaosLog;
    return impl_->plugged && !log.empty() && log.back().session > after && !log.back().ended;
  };
  if (!impl_->chaosCv.wait_for(lock, timeout, ready)) return -1;
  return impl_->chaosLog.back().session;
}

bool Simulator::Holding() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

std::string OpcodeName(std::uint8_t op) {
  switch (op) {
    case OP_FLASH_BEGIN:
      return "FLASH_BEGIN";
    case OP_FLASH_DATA:
      return "FLASH_DATA";
    case OP_FLASH_END:
      return "FLASH_END";
    case OP_SYNC:
      return "SYNC";
    case OP_SPI_ATTACH:
      return "SPI_ATTACH";
    case OP_CHANGE_BAUDRATE:
      return "CHANGE_BAUDRATE";
    case OP_SPI_FLASH_MD5:
      return "SPI_FLASH_MD5";
    case OP_READ_REG:
      return "READ_REG";
    case OP_FLASH_DEFL_BEGIN:
      return "FLASH_DEFL_BEGIN";
    case OP_FLASH_DEFL_DATA:
      return "FLASH_DEFL_DATA";
    case OP_FLASH_DEFL_END:
      return "FLASH_DEFL_END";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", op);
      return buf;
    }
  }
}

core::Status Simulator::WriteImage(const std::string& path) const {
  // Works on a copy, so the simulator thread is not kept from the flash during the file's writing.
  const Bytes image = Flash();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return core::Fail("cannot write " + path + ": " + errnoText(errno));
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) return core::Fail("cannot write " + path + ": " + errnoText(err));
  return {};
}

// Names match exactly, in capitals; other text is read as a number in C notation, so "8", "0x08"
// and "010" all give 8.
std::optional<std::uint8_t> ParseOpcode(const std::string& text) {
  static const std::pair<const char*, std::uint8_t> names[] = {{"FLASH_BEGIN", OP_FLASH_BEGIN},
                                                               {"FLASH_DATA", OP_FLASH_DATA},
                                                               {"FLASH_END", OP_FLASH_END},
                                                               {"SYNC", OP_SYNC},
                                                               {"SPI_ATTACH", OP_SPI_ATTACH},
                                                               {"CHANGE_BAUDRATE", OP_CHANGE_BAUDRATE},
                                                               {"SPI_FLASH_MD5", OP_SPI_FLASH_MD5},
                                                               {"READ_REG", OP_READ_REG},
                                                               {"FLASH_DEFL_BEGIN", OP_FLASH_DEFL_BEGIN},
                                                               {"FLASH_DEFL_DATA", OP_FLASH_DEFL_DATA},
                                                               {"FLASH_DEFL_END", OP_FLASH_DEFL_END}};
  for (auto [name, op] : names)
    if (text == name) return op;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // Empty text needs its own test, since strtoul then stops at the terminator as it does after a
  // good number. "8x" fails on the rest, "256" on the range.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

std::optional<std::array<std::uint8_t, 6>> ParseMac(const std::string& text) {
  // Six pairs of digits and five colons.
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    const char hi = text[3 * i], lo = text[3 * i + 1];
    // Byte i has its digits at 3i and 3i + 1 and its colon at 3i + 2: 6, 7 and 8 for i = 2. The
    // last byte has no colon. With both digits checked, stoul cannot throw.
    if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)) ||
        (i < 5 && text[3 * i + 2] != ':'))
      return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(std::stoul(text.substr(3 * i, 2), nullptr, 16));
  }
  return mac;
}

}  // namespace quennick::devsim
