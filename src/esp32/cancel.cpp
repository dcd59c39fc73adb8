/*
 * Wraps a serial port and a clock so that one flag set from another thread ends a running upload.
 * Ports made by the opener look at the flag before each read slice and each write, while sleeps
 * wait on a condition variable that the trigger notifies. The flag is never cleared here, so a
 * triggered object stays triggered.
 */
#include "esp32/cancel.h"

#include <algorithm>

namespace quennick::esp32 {
namespace {

using namespace std::chrono_literals;

// A read waits in slices this long, so a cancel is seen within one of them.
constexpr std::chrono::milliseconds ReadSlice = 50ms;

class CancellablePort final : public serial::Port {
 public:
  CancellablePort(serial::PortPtr inner, const Cancel& cancel) : inner_(std::move(inner)), cancel_(cancel) {}

  // Repeats short inner reads until bytes, an error or the deadline come. A 120 ms timeout becomes
  // waits of about 50, 50 and 20 ms, and the last one's result is returned even when empty.
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      if (cancel_.Triggered()) return core::Fail(InterruptedError());
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (auto r = inner_->SetReadTimeout(std::clamp(left, 0ms, ReadSlice)); !r) return core::Fail(r.error());
      auto r = inner_->Read(buf);
      if (!r || *r > 0 || left <= ReadSlice) return r;
    }
  }
  core::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (cancel_.Triggered()) return core::Fail(InterruptedError());
    return inner_->Write(data);
  }
  core::Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    timeout_ = std::max(timeout, 0ms);
    return inner_->SetReadTimeout(std::min(timeout_, ReadSlice));
  }
  // These calls skip the flag, so a cancelled upload can still move the modem lines and close the
  // port.
  core::Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  core::Status ResetBuffers() override { return inner_->ResetBuffers(); }
  core::Status SetDTR(bool on) override { return inner_->SetDTR(on); }
  core::Status SetRTS(bool on) override { return inner_->SetRTS(on); }
  core::Status SetBaudRate(int baud) override { return inner_->SetBaudRate(baud); }
  core::Status Close() override { return inner_->Close(); }

 private:
  serial::PortPtr inner_;
  const Cancel& cancel_;
  std::chrono::milliseconds timeout_{0};
};

}  // namespace

void Cancel::Trigger() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the notification between
    // testing the flag and blocking.
    std::lock_guard lock(mu_);
    triggered_ = true;
  }
  cv_.notify_all();
}

Cancel::TimePoint Cancel::Now() const { return std::chrono::steady_clock::now(); }

void Cancel::Sleep(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return triggered_.load(); });
}

serial::PortOpener Cancel::Opener(serial::PortOpener inner) {
  // The lambda and its ports refer to this object, which must outlive them.
  return [this, inner = std::move(inner)](const std::string& path, int baud) -> core::Result<serial::PortPtr> {
    if (Triggered()) return core::Fail(InterruptedError());
    auto port = inner(path, baud);
    if (!port) return port;
    return serial::PortPtr(std::make_unique<CancellablePort>(std::move(*port), *this));
  };
}

}  // namespace quennick::esp32
