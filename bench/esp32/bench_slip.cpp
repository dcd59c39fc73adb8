// SLIP encode and decode throughput on flash-block-sized packets of random bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "esp32/slip.h"
#include "esp32/uploader.h"

namespace {

using quennick::esp32::Bytes;

// The fixed seed gives the same bytes on every run, so the share SLIP has to escape (two values of
// 256, about 8 bytes in 1040) doesn't vary between measurements.
Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(42);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Serves the same frame over and over, as much as each read asks for.
class LoopPort final : public quennick::serial::Port {
 public:
  explicit LoopPort(Bytes frame) : frame_(std::move(frame)) {}
  quennick::core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // A read stops at the frame's end even when more was asked for: with 1000 bytes and at_ at
    // 900, a request for 256 gets 100, and the next read starts again at 0.
    std::size_t n = std::min(buf.size(), frame_.size() - at_);
    std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    // The frame must not be empty, since its size is the divisor here.
    at_ = (at_ + n) % frame_.size();
    return n;
  }
  quennick::core::Result<std::size_t> Write(std::span<const std::uint8_t> d) override { return d.size(); }
  quennick::core::Status SetReadTimeout(std::chrono::milliseconds) override { return {}; }
  quennick::core::Status ResetInputBuffer() override { return {}; }
  quennick::core::Status SetDTR(bool) override { return {}; }
  quennick::core::Status SetRTS(bool) override { return {}; }
  quennick::core::Status SetBaudRate(int) override { return {}; }
  quennick::core::Status Close() override { return {}; }

 private:
  Bytes frame_;
  std::size_t at_ = 0;
};

void BM_SlipEncode(benchmark::State& state) {
  const Bytes packet = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quennick::esp32::slipEncode(packet));
  // Counts packet bytes before escaping, not the longer encoded frame.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SlipEncode)->Arg(1040)->Arg(64 * 1024);

void BM_SlipDecode(benchmark::State& state) {
  const Bytes packet = randomBytes(static_cast<std::size_t>(state.range(0)));
  // Encoded once, outside the timed loop, so only decoding is measured.
  LoopPort port(quennick::esp32::slipEncode(packet));
  quennick::esp32::Uploader u;
  u.port = &port;
  for (auto _ : state) {
    auto frame = u.slipDecode(std::chrono::seconds(3));
    // Compares the length only; altered bytes in a frame of the right size would go unnoticed.
    if (!frame || frame->size() != packet.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SlipDecode)->Arg(1040)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
