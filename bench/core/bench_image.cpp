// Judging a 2 MiB application image: every segment walked, the checksum over all their bytes, the
// appended SHA-256 over the whole image. The configuration page does it once per path (and the upload
// once per attempt); the target is at most 20 ms, the median of 20 runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "firmware/image_format.h"
#include "firmware/judgement.h"
#include "firmware_image.h"

namespace {

using namespace quennick;

constexpr std::size_t ImageSize = 2 * 1024 * 1024;

void BM_JudgeImage2MiB(benchmark::State& st) {
  const auto image = test_support::MakeFirmwareImage({.size = ImageSize});
  for (auto _ : st) {
    auto v = firmware::JudgeFirmwareImage(image);
    if (!v) st.SkipWithError("the image was refused");
    benchmark::DoNotOptimize(v);
  }
}

// What the page does when the path changes: status, read, judge.
void BM_JudgeFile2MiB(benchmark::State& st) {
  const auto file =
      std::filesystem::temp_directory_path() / ("quennick-bench-image-" + std::to_string(::getpid()) + ".bin");
  test_support::WriteFirmwareImage(file.string(), {.size = ImageSize});
  for (auto _ : st) {
    auto v = firmware::JudgeFirmware(file.string());
    if (!v.Valid()) st.SkipWithError("the file was refused");
    benchmark::DoNotOptimize(v);
  }
  std::filesystem::remove(file);
}

BENCHMARK(BM_JudgeImage2MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_JudgeFile2MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
