#pragma once
// The host's port for the end-to-end tests: the real port, whose DTR and RTS changes also go,
// time-stamped on the steady clock, to the simulator's modem socket (a pseudo-terminal has no modem
// lines). Two test-only faults of a client ride on it: the lines swapped, and a speed change made
// before the CHANGE_BAUDRATE answer was read.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "serial/port.h"

namespace quennick::e2e {

struct ModemFaults {
  bool swapLines = false;             // DTR and RTS wired the wrong way round
  bool switchSpeedAtRequest = false;  // the new speed set as soon as CHANGE_BAUDRATE is sent
};

class ModemPort final : public serial::Port {
 public:
  ModemPort(serial::PortPtr inner, const std::string& socketPath, ModemFaults faults)
      : inner_(std::move(inner)), faults_(faults) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sun_family = AF_UNIX;
    std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", socketPath.c_str());
  }
  ~ModemPort() override {
    (void)Close();
    if (fd_ >= 0) ::close(fd_);
  }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    auto r = inner_->Write(data);
    // C0, direction 0, opcode 0x0F, length 8, checksum word, then the new speed.
    if (r && faults_.switchSpeedAtRequest && data.size() >= 14 && data[0] == 0xC0 && data[1] == 0x00 &&
        data[2] == 0x0F) {
      (void)inner_->SetBaudRate(data[9] | (data[10] << 8) | (data[11] << 16) | (data[12] << 24));
    }
    return r;
  }
  core::Status SetReadTimeout(std::chrono::milliseconds t) override { return inner_->SetReadTimeout(t); }
  core::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  core::Status ResetBuffers() override { return inner_->ResetBuffers(); }
  core::Status SetDTR(bool on) override { return faults_.swapLines ? setLines(dtr_, on) : setLines(on, rts_); }
  core::Status SetRTS(bool on) override { return faults_.swapLines ? setLines(on, rts_) : setLines(dtr_, on); }
  core::Status SetBaudRate(int baud) override { return inner_->SetBaudRate(baud); }
  core::Status Close() override {
    if (!closed_ && (dtr_ || rts_)) (void)setLines(false, false);  // closing the port drops both lines
    closed_ = true;
    return inner_->Close();
  }

 private:
  core::Status setLines(bool dtr, bool rts) {
    if (closed_) return core::Fail(serial::PortClosedText);
    dtr_ = dtr;
    rts_ = rts;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    char msg[64];
    const int n = std::snprintf(msg, sizeof msg, "%lld %d %d", static_cast<long long>(ns), dtr ? 1 : 0, rts ? 1 : 0);
    if (::sendto(fd_, msg, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) !=
        n)
      return core::Fail(std::string("modem lines not delivered: ") + std::strerror(errno));
    return {};
  }

  serial::PortPtr inner_;
  ModemFaults faults_;
  int fd_ = -1;
  sockaddr_un addr_{};
  bool dtr_ = false, rts_ = false, closed_ = false;
};

// Opens the real port and wraps it.
inline serial::PortOpener ModemOpener(std::string socketPath, ModemFaults faults = {}) {
  return [socketPath, faults](const std::string& path, int baud) -> core::Result<serial::PortPtr> {
    auto p = serial::Open(path, baud);
    if (!p) return core::Fail(p.error());
    return serial::PortPtr(std::make_unique<ModemPort>(std::move(*p), socketPath, faults));
  };
}

}  // namespace quennick::e2e
