// The fuzz targets in the ordinary test run: every committed seed, then a fixed set of random inputs
// leaning on the bytes that matter to the framing and the response checks. A broken property stops
// the program with the check's text, as it does under libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "firmware/image_format.h"
#include "fuzz_support.h"

namespace quennick::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* corpus;
  int (*run)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.corpus; }

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CommittedSeeds) {
  const fs::path dir = fs::path(QUENNICK_FUZZ_CORPUS) / GetParam().corpus;
  std::size_t seeds = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    std::ifstream f(e.path(), std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    GetParam().run(input.data(), input.size());
    ++seeds;
  }
  EXPECT_GE(seeds, 4u) << "the corpus in " << dir << " is missing";
}

TEST_P(FuzzReplay, RandomInputs) {
  // Delimiters, escapes, the record tags, directions and opcodes, status bytes.
  const std::uint8_t favoured[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x80, 0x81, 0x00, 0x01, 0x02,
                                   0x03, 0x04, 0x08, 0x0D, 0x0F, 0x05, 0x07, 0xFF};
  std::mt19937 rng(20240607);
  for (int n = 0; n < 3000; ++n) {
    Bytes input(rng() % 700);
    for (auto& b : input) b = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : favoured[rng() % std::size(favoured)];
    GetParam().run(input.data(), input.size());
  }
}

// Random bytes seldom open with an image's magic, so the image judgement gets mutants of its seeds as
// well: a few bytes changed, a tail cut off or added. Between them they must reach every verdict,
// the segment walk's among them, and each keeps the fuzzer's properties.
TEST(FuzzReplayImage, MutantsOfTheSeedsReachEveryVerdict) {
  std::vector<Bytes> seeds;
  for (const auto& e : fs::directory_iterator(fs::path(QUENNICK_FUZZ_CORPUS) / "image")) {
    std::ifstream f(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 4u);
  std::mt19937 rng(20261215);
  std::map<int, int> seen;  // -1: accepted; otherwise the fault
  for (int n = 0; n < 3000; ++n) {
    Bytes input = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:
        break;  // the seed itself, then the byte changes below
      case 1:
        input.resize(input.empty() ? 0 : rng() % input.size());
        break;
      case 2:
        input.insert(input.end(), rng() % 40, static_cast<std::uint8_t>(rng()));
        break;
      case 3:  // into the header or a segment header, where the walk is decided
        if (input.size() > 40) input[rng() % 40] = static_cast<std::uint8_t>(rng());
        break;
    }
    for (unsigned k = rng() % 3; k > 0 && !input.empty(); --k)
      input[rng() % input.size()] ^= std::uint8_t(1u << rng() % 8);
    FuzzImage(input.data(), input.size());
    const firmware::ImageVerdict v = firmware::JudgeFirmwareImage(input);
    ++seen[v ? -1 : static_cast<int>(v.error().fault)];
  }
  using F = firmware::ImageFault;
  for (int want : {-1, int(F::NotAnImage), int(F::WrongChip), int(F::HeaderDamaged), int(F::CutShort),
                   int(F::ChecksumMismatch), int(F::Sha256Mismatch), int(F::Bootloader), int(F::MergedImage)})
    EXPECT_GT(seen[want], 0) << "no mutant reached verdict " << want << " (-1: accepted)";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"slip_decode", FuzzSlipDecode}, Target{"command", FuzzCommand},
                                           Target{"image", FuzzImage}),
                         [](const ::testing::TestParamInfo<Target>& p) {
                           const std::string name = p.param.corpus;
                           return name == "command" ? "Command" : name == "image" ? "Image" : "SlipDecode";
                         });

}  // namespace
}  // namespace quennick::fuzz
