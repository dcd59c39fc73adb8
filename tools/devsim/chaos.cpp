// Chaos: a fault drawn at random for each session of the host, from a seed, so that a run can be
// repeated fault for fault. A session runs from the host opening the line to its closing it, or to
// the line going away; the device is ready for the next once it is plugged in again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "sim.h"

namespace quennick::devsim {
namespace {

// The commands of an upload, in its order; a fault at FLASH_DATA strikes at one block, and one at
// FLASH_BEGIN or FLASH_DATA strikes a compressed write's begin or packet as well.
constexpr std::uint8_t COMMANDS[] = {OP_SYNC,        OP_READ_REG,   OP_CHANGE_BAUDRATE, OP_SPI_ATTACH,
                                     OP_FLASH_BEGIN, OP_FLASH_DATA, OP_SPI_FLASH_MD5,   OP_FLASH_END};
// The error codes the ROM sends with status 1.
constexpr std::uint8_t ROM_ERRORS[] = {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

const char* ChaosKindName(ChaosKind kind) {
  switch (kind) {
    case ChaosKind::None:
      return "none";
    case ChaosKind::Hangup:
      return "hang-up";
    case ChaosKind::Silence:
      return "silence";
    case ChaosKind::RomError:
      return "ROM error";
    case ChaosKind::CorruptBlock:
      return "corrupted block";
    case ChaosKind::CorruptMd5:
      return "corrupted MD5";
    case ChaosKind::Garbage:
      return "garbage";
    case ChaosKind::Held:
      return "port held";
    case ChaosKind::Replug:
      return "replug";
  }
  return "?";
}

std::string ChaosFault::Describe() const {
  char buf[160];
  std::string at = op == OP_FLASH_DATA ? (block ? "block " + std::to_string(*block)
                                                : std::to_string(static_cast<int>(share * 100)) + "% of the blocks")
                                       : OpcodeName(op);
  switch (kind) {
    case ChaosKind::None:
      return "none";
    case ChaosKind::Hangup:
      return "hang-up at " + at;
    case ChaosKind::Silence:
      return "silence from " + at;
    case ChaosKind::RomError:
      std::snprintf(buf, sizeof buf, "ROM error 0x%02X at %s", error, at.c_str());
      return buf;
    case ChaosKind::CorruptBlock:
      return at + " corrupted past its checksum";
    case ChaosKind::CorruptMd5:
      return "corrupted MD5 answer";
    case ChaosKind::Garbage:
      return std::to_string(garbage) + " bytes of garbage before the answer to " + at;
    case ChaosKind::Held:
      return "port held by another opener";
    case ChaosKind::Replug:
      return "vanished at " + at + ", back under the same name";
  }
  return "?";
}

void Simulator::Impl::chaosDraw() {
  // Every session takes the same six numbers from the stream, whatever is drawn, so session k meets
  // the same fault in every run of a seed.
  const double chance = unit(chaosRng);
  const auto kindAt = chaosRng(), commandAt = chaosRng(), errorAt = chaosRng(), garbageLen = chaosRng();
  const double share = unit(chaosRng);

  ChaosFault f;
  f.share = share;
  if (chance < opt.chaos.rate) f.kind = static_cast<ChaosKind>(1 + kindAt % (ChaosKinds - 1));
  f.op = COMMANDS[commandAt % std::size(COMMANDS)];
  if (f.kind == ChaosKind::Hangup || f.kind == ChaosKind::CorruptBlock) f.op = OP_FLASH_DATA;
  if (f.kind == ChaosKind::CorruptMd5) f.op = OP_SPI_FLASH_MD5;
  if (f.kind == ChaosKind::None || f.kind == ChaosKind::Held) f.op = 0;
  if (f.kind == ChaosKind::RomError) f.error = ROM_ERRORS[errorAt % std::size(ROM_ERRORS)];
  if (f.kind == ChaosKind::Garbage) f.garbage = 1 + garbageLen % 64;

  faults = opt.faults;
  faultStruck = false;
  sessionSeen = false;
  if (f.op != OP_FLASH_DATA) {
    switch (f.kind) {
      case ChaosKind::Silence:
        faults.stopAtCommand = f.op;
        break;
      case ChaosKind::RomError:
        faults.failCommand = f.op;
        faults.error = f.error;
        break;
      case ChaosKind::Garbage:
        faults.junkCommand = f.op;
        break;
      case ChaosKind::Replug:
        faults.hangupAtCommand = f.op;
        break;
      case ChaosKind::CorruptMd5:
        faults.corruptMd5 = true;
        break;
      default:
        break;
    }
  }
  if (f.kind == ChaosKind::Garbage) {
    std::mt19937_64 bytes(garbageLen);
    for (std::size_t i = 0; i < f.garbage; ++i) {
      auto b = static_cast<std::uint8_t>(bytes());
      faults.junk.push_back(b == 0xC0 ? 0x3F : b);  // garbage, never a frame's delimiter
    }
  }
  if (f.kind == ChaosKind::Held) {
    // Another program has the line: exclusive mode, and an advisory lock for openers that take one.
    holderFd = ::open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (holderFd >= 0) {
      ::ioctl(holderFd, TIOCEXCL);
      (void)::flock(holderFd, LOCK_EX | LOCK_NB);
    }
    holdUntil = Clock::now() + opt.chaos.holdFor;
  }
  std::lock_guard lock(mu);
  holding = holderFd >= 0;
  f.session = chaosLog.empty() ? 0 : chaosLog.back().session + 1;
  chaosLog.push_back(f);
  // A long run keeps the latest sessions' account only, so its memory stays flat.
  while (chaosLog.size() > ChaosKeep) chaosLog.pop_front();
  plugged = true;
  chaosCv.notify_all();
}

void Simulator::Impl::chaosEnd() {
  {
    std::lock_guard lock(mu);
    if (chaosLog.empty() || chaosLog.back().ended) return;
    auto& f = chaosLog.back();
    // A held line strikes when the host could not get in while it was held.
    f.struck = f.kind == ChaosKind::Held ? !sessionSeen : faultStruck && f.kind != ChaosKind::None;
    f.hostSeen = sessionSeen;
    f.ended = true;
    if (opt.chaos.log)
      std::fprintf(stderr, "quennick-devsim: session %d: %s%s\n", f.session, f.Describe().c_str(),
                   f.kind == ChaosKind::None ? ""
                   : f.struck                ? " (struck)"
                                             : " (did not strike)");
    chaosCv.notify_all();
  }
  if (holderFd >= 0) chaosRelease();
}

void Simulator::Impl::chaosHostSeen() {
  if (sessionSeen || !chaosOn()) return;
  sessionSeen = true;
  std::lock_guard lock(mu);
  if (!chaosLog.empty()) {
    chaosLog.back().hostSeen = true;
    chaosLog.back().hostInWhileHeld = holderFd >= 0;
  }
}

void Simulator::Impl::chaosAtFlashBegin(std::uint32_t numBlocks) {
  if (!chaosOn() || numBlocks == 0) return;
  std::lock_guard lock(mu);
  if (chaosLog.empty()) return;
  auto& f = chaosLog.back();
  if (f.op != OP_FLASH_DATA || f.kind == ChaosKind::None || f.block) return;
  const auto n = std::min(static_cast<std::uint32_t>(f.share * numBlocks), numBlocks - 1);
  f.block = n;
  switch (f.kind) {
    case ChaosKind::Hangup:
    case ChaosKind::Replug:
      faults.hangupAtBlock = n;
      break;
    case ChaosKind::Silence:
      faults.stopAtBlock = n;
      break;
    case ChaosKind::RomError:
      faults.failBlock = n;
      faults.error = f.error;
      break;
    case ChaosKind::CorruptBlock:
      faults.corruptBlock = n;
      break;
    case ChaosKind::Garbage:
      faults.junkBlock = n;
      break;
    default:
      break;
  }
}

void Simulator::Impl::chaosRelease() {
  // Exclusive mode stays on the terminal while its master lives, whoever set it: the holder clears
  // it as it lets go, or no opener but root could ever open the line again.
  (void)::ioctl(holderFd, TIOCNXCL);
  ::close(holderFd);
  holderFd = -1;
  std::lock_guard lock(mu);
  holding = false;
}

void Simulator::Impl::plugIn() {
  auto pty = openPty();
  if (!pty) return;  // stays unplugged
  master = pty->first;
  plugAt.reset();
  ++line;
  if (!opt.linkPath.empty()) {
    // Moved in one step, so the host never finds the link missing.
    const std::string tmp = opt.linkPath + ".replug";
    ::unlink(tmp.c_str());
    if (::symlink(pty->second.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), opt.linkPath.c_str());
  }
  forgetFaultsAfterReset();
  hostGone = false;
  hostReopened = true;
  inLoader = synced = dead = false;
  baud = ROM_BAUD;
  job = {};
  clearLine();
  {
    std::lock_guard lock(mu);
    ptyPath = pty->second;
    ++stats.replugs;
    stats.inLoader = false;
    stats.baud = baud;
  }
  if (chaosOn()) chaosDraw();
}

std::optional<Clock::time_point> Simulator::Impl::chaosWake() const {
  if (plugAt) return plugAt;
  if (holderFd >= 0) return holdUntil;
  return std::nullopt;
}

void Simulator::Impl::chaosTimers() {
  const auto now = Clock::now();
  if (plugAt && now >= *plugAt) plugIn();
  // Once the holder lets go, the line hangs up unless the host got in meanwhile (an opener that
  // exclusive mode and the lock do not stop); either way the session ends when nobody has it open.
  if (holderFd >= 0 && now >= holdUntil) chaosRelease();
}

}  // namespace quennick::devsim
