// The modem lines. A pseudo-terminal has none, so the host's port wrapper sends every DTR and RTS
// change, time-stamped on the steady clock, to a datagram socket ("<ns> <dtr> <rts>", 1 asserted).
// The usual auto-reset wiring turns them into EN and IO0; EN low holds the chip in reset, and when
// EN rises the chip samples IO0: low starts the ROM loader, high the firmware in flash.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "sim.h"

namespace quennick::devsim {
namespace {

// EN rises through an RC network: the chip leaves reset, and samples IO0, this long after the line
// let go of it. A client that releases IO0 within that time has not put the chip in download mode.
constexpr auto EN_RISE = std::chrono::milliseconds(5);

}  // namespace

core::Status Simulator::Impl::openModem() {
  if (opt.modemPath.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (opt.modemPath.size() >= sizeof addr.sun_path) return core::Fail("modem socket path too long: " + opt.modemPath);
  std::memcpy(addr.sun_path, opt.modemPath.c_str(), opt.modemPath.size() + 1);
  struct stat st {};
  if (::lstat(opt.modemPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::Fail("cannot make " + opt.modemPath + ": a file of that name exists");
    ::unlink(opt.modemPath.c_str());  // left by an earlier run
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail("cannot make the modem socket: " + errnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail("cannot make " + opt.modemPath + ": " + errnoText(err));
  }
  modemFd = fd;
  return {};
}

void Simulator::Impl::closeModem() {
  if (modemFd < 0) return;
  ::close(modemFd);
  modemFd = -1;
  ::unlink(opt.modemPath.c_str());
}

void Simulator::Impl::readModem() {
  char buf[128];
  for (;;) {
    const ssize_t n = ::recv(modemFd, buf, sizeof buf - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // all read
    buf[n] = '\0';
    long long ns = 0;
    int dtr = 0, rts = 0;
    if (std::sscanf(buf, "%lld %d %d", &ns, &dtr, &rts) != 3) continue;
    onLines(Clock::time_point(std::chrono::nanoseconds(ns)), {dtr != 0, rts != 0});
  }
}

void Simulator::Impl::onLines(Clock::time_point t, Lines now) {
  settleBoot(t);  // a boot due before this change saw the lines as they were
  lines = now;
  {
    std::lock_guard lock(mu);
    ++stats.modemChanges;
  }
  // Two cross-coupled transistors: a line pulls its pin low only while the other is not asserted.
  const bool en = !(now.rts && !now.dtr);
  if (!en && !enLow) {
    enLow = true;
    bootAt.reset();
    holdInReset();
  } else if (en && enLow) {
    enLow = false;
    bootAt = t + EN_RISE;
  }
}

void Simulator::Impl::settleBoot(Clock::time_point t) {
  if (!bootAt || t < *bootAt) return;
  bootAt.reset();
  const bool io0Low = lines.dtr && !lines.rts;
  if (io0Low) {
    reset();  // the ROM loader: banner, then it waits for a SYNC
  } else {
    bootFirmware();
  }
}

void Simulator::Impl::holdInReset() {
  forgetFaultsAfterReset();
  inLoader = synced = dead = false;
  baud = ROM_BAUD;
  job = {};
  clearLine();  // what was on its way out is lost
  console.clear();
  std::lock_guard lock(mu);
  stats.inLoader = false;
  stats.inFirmware = false;
  stats.baud = baud;
}

void Simulator::Impl::bootFirmware() {
  inLoader = synced = false;
  job = {};
  startFromFlash(Clock::now());
}

}  // namespace quennick::devsim
