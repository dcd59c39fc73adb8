// Faults on demand: silence, failures, delays, junk, torn or short answers, a hung-up line and a
// block spoiled on its way to the flash. With `once`, a reset after a fault has struck clears them.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "sim.h"

namespace quennick::devsim {

void Simulator::Impl::forgetFaultsAfterReset() {
  // Through the modem lines every connection attempt resets the chip; a fault that strikes once is
  // forgotten at the first reset after the host opened the line again (its next upload).
  if (modemFd >= 0) {
    if (!hostReopened) return;
    hostReopened = false;
  }
  if (faults.once && faultStruck) faults = Faults{};
  // Under chaos a fault belongs to the host's whole session, whatever resets it makes.
  if (!chaosOn()) faultStruck = false;
}

bool Simulator::Impl::faultTakes(std::uint8_t op, const Bytes& d, std::size_t wire) {
  if (faults.silent || dead) return true;
  // A fault at a write command strikes the compressed one beside it too.
  const std::uint8_t as = plainWriteOp(op);
  auto named = [&](std::optional<std::uint8_t> command) { return command == op || command == as; };
  if (named(faults.stopAtCommand)) {
    dead = faultStruck = true;
    return true;
  }
  // Faults that change how the answer travels, whatever it says.
  const bool block = as == OP_FLASH_DATA && d.size() >= 16;
  const std::uint32_t seq = block ? word(d, 4) : 0;
  auto targeted = [&](std::optional<std::uint8_t> command, std::optional<std::uint32_t> at) {
    return named(command) || (block && at == seq);
  };
  extra = {};
  if (targeted(faults.delayCommand, faults.delayBlock) && faults.delay.count() > 0) {
    extra.delay = faults.delay;
    faultStruck = true;
  }
  if (targeted(faults.junkCommand, faults.junkBlock) && !faults.junk.empty()) {
    extra.junk = faults.junk;
    faultStruck = true;
  }
  if (named(faults.shortCommand)) {
    extra.halfData = true;
    faultStruck = true;
  }

  if (op == OP_SYNC && syncsSeen <= faults.ignoreSyncs) {
    faultStruck = true;  // the ROM was still measuring the line speed
    return true;
  }
  if (named(faults.hangupAtCommand) && as != OP_FLASH_DATA) {
    faultStruck = true;
    hangup();
    return true;
  }
  if (block) {
    if (faults.stopAtBlock == seq) {
      dead = faultStruck = true;
      return true;
    }
    if (faults.hangupAtBlock == seq) {
      faultStruck = true;
      hangup();
      return true;
    }
    if (faults.stallAtBlock == seq && stallFd < 0) {
      // The host's side of the line, opened here too, with its output stopped: what the host writes
      // next stays in its terminal. This block is still answered.
      stallFd = ::open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (stallFd >= 0) (void)::tcflow(stallFd, TCOOFF);
      faultStruck = true;
    }
    if (faults.failBlock == seq) {
      faultStruck = true;
      fail(op, wire, faults.error);
      return true;
    }
  }
  if (named(faults.failCommand)) {
    if (op == OP_SYNC) synced = true;  // it heard the SYNC, then failed to act on it
    faultStruck = true;
    fail(op, wire, faults.error);
    return true;
  }
  return false;
}

void Simulator::Impl::corruptIfAsked(std::uint32_t seq, Bytes& received) {
  if (faults.corruptBlock != seq || received.size() < 2) return;
  // The same bit of two neighbouring bytes flipped on the way: the XOR checksum cannot tell.
  const std::size_t at = received.size() / 2;
  received[at] ^= 0x10;
  received[at + 1] ^= 0x10;
  faultStruck = true;
}

}  // namespace quennick::devsim
