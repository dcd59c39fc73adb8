// make-firmware: writes an ESP32 application image for the receiver, for scripts (window tests, the
// package check, benchmarks). The same generator as the C++ tests use.
//   make-firmware [--project NAME] [--version TEXT] [--chip ID] [--no-hash] [--seed N] [--like-firmware]
//                 [--bootloader | --merged-for 0x1000|0x0 | --esp8266] SIZE FILE
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "firmware_image.h"

namespace {

// Turns the command line into an ImageSpec, has the shared generator build the bytes and writes
// them to FILE. main reads the arguments in one pass, options and positionals in any order, and
// checks SIZE only after the pass. It then takes one of two ways out: a merged image written here,
// or a single image written by WriteFirmwareImage. The exit status is 0 when the file is written,
// 1 when it cannot be and 2 for a bad command line.
constexpr const char* USAGE =
    "usage: make-firmware [--project NAME] [--version TEXT] [--chip ID] [--no-hash] [--seed N] [--like-firmware]\n"
    "                     [--bootloader | --merged-for 0x1000|0x0 | --esp8266] SIZE FILE\n"
    "Writes an ESP32 application image of exactly SIZE bytes to FILE.\n"
    "--bootloader: the second-stage bootloader's image instead (every segment in internal RAM).\n"
    "--merged-for: a merged image for flashing at that address (bootloader, partition table and\n"
    "the application of SIZE bytes 0xF000 after the bootloader).\n"
    "--esp8266: an ESP8266's image instead (8-byte header, no extended header).\n"
    "--like-firmware: segments of code, strings and tables that compress as a real firmware's do (not\n"
    "random bytes); prints the share zlib leaves of the file.\n";

// Base 0 lets strtoull take 4096, 0x1000 or octal 010000 alike. It would accept a minus sign and
// wrap the value, and it would leave end at the terminator for an empty string, so both are
// refused by hand. A number too large for the type comes back as the largest value, which exceeds
// every max passed here. out is written even when the result is false.
bool number(const char* s, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(s, &end, 0);
  return *s != '\0' && *s != '-' && *end == '\0' && out <= max;
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "make-firmware: %s\n%s", problem.c_str(), USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quennick::test_support::ImageSpec spec;
  std::string positional[2];
  int count = 0;
  int merged = -1;  // -1 none; otherwise 1 for 0x0, 0 for 0x1000
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    unsigned long long n = 0;
    // Steps i past the value it returns, so the loop does not read that value as an argument of
    // its own.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--no-hash") {
      spec.hashAppended = false;
    } else if (a == "--bootloader") {
      spec.bootloader = true;
    } else if (a == "--merged-for") {
      const char* v = value();
      if (!v || (std::string(v) != "0x1000" && std::string(v) != "0x0"))
        return usage("--merged-for takes 0x1000 or 0x0");
      merged = std::string(v) == "0x0" ? 1 : 0;
    } else if (a == "--esp8266") {
      spec.esp8266 = true;
    } else if (a == "--like-firmware") {
      spec.likeFirmware = true;
    } else if (a == "--project" || a == "--version" || a == "--chip" || a == "--seed") {
      const char* v = value();
      if (!v) return usage("missing value for " + a);
      if (a == "--project") {
        spec.project = v;
      } else if (a == "--version") {
        // This branch is reached only for --chip and --seed. A number that parses falls through to
        // the branches below with n set, already small enough for their casts.
        spec.version = v;
      } else if (!number(v, a == "--chip" ? 0xFFFF : 0xFFFFFFFF, n)) {
        return usage("bad number " + std::string(v));
      } else if (a == "--chip") {
        spec.chipId = static_cast<std::uint16_t>(n);
      } else {
        spec.seed = static_cast<std::uint32_t>(n);
      }
    } else if (a.starts_with("-") && a != "-") {
      return usage("unknown option " + a);
    } else if (count < 2) {
      positional[count++] = a;
    } else {
      return usage("too many arguments");
    }
  }
  unsigned long long size = 0;
  if (count != 2) return usage("SIZE and FILE needed");
  // The generator aborts on a size that is too small, so that is caught here and answered with the
  // usage text. The upper limit is 64 MiB, 67108864 bytes.
  if (!number(positional[0].c_str(), 64ull << 20, size) || size < quennick::test_support::MinImageSize())
    return usage("bad size " + positional[0]);
  spec.size = size;
  if (merged >= 0) {
    if (spec.bootloader) return usage("--bootloader and --merged-for do not go together");
    const auto bytes = quennick::test_support::MakeMergedImage(spec, merged == 1);
    std::ofstream out(positional[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes what is still buffered, so the test after it also sees a write that fails
    // only then.
    out.close();
    if (out) return 0;
    std::fprintf(stderr, "make-firmware: cannot write %s\n", positional[1].c_str());
    return 1;
  }
  const auto image = quennick::test_support::MakeFirmwareImage(spec);
  if (!quennick::test_support::WriteFirmwareImage(positional[1], spec)) {
    std::fprintf(stderr, "make-firmware: cannot write %s\n", positional[1].c_str());
    return 1;
  }
  if (spec.likeFirmware) {
    // compressBound gives the worst-case length, so the buffer is large enough. compress2 then
    // replaces packed with the length really used: 580000 left of 1000000 bytes prints 58.0 %.
    uLongf packed = compressBound(image.size());
    std::vector<Bytef> out(packed);
    if (compress2(out.data(), &packed, image.data(), image.size(), Z_BEST_COMPRESSION) == Z_OK)
      std::printf("%s: %zu bytes, %lu after zlib (%.1f %%)\n", positional[1].c_str(), image.size(), packed,
                  100.0 * static_cast<double>(packed) / static_cast<double>(image.size()));
  }
  return 0;
}
