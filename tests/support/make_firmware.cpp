// make-firmware: writes an ESP32 application image for the receiver, for scripts (window tests, the
// package check, benchmarks). The same generator as the C++ tests use.
//   make-firmware [--project NAME] [--version TEXT] [--chip ID] [--no-hash] [--seed N] SIZE FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "firmware_image.h"

namespace {

constexpr const char* USAGE =
    "usage: make-firmware [--project NAME] [--version TEXT] [--chip ID] [--no-hash] [--seed N] SIZE FILE\n"
    "Writes an ESP32 application image of exactly SIZE bytes to FILE.\n";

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
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    unsigned long long n = 0;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--no-hash") {
      spec.hashAppended = false;
    } else if (a == "--project" || a == "--version" || a == "--chip" || a == "--seed") {
      const char* v = value();
      if (!v) return usage("missing value for " + a);
      if (a == "--project") {
        spec.project = v;
      } else if (a == "--version") {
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
  if (!number(positional[0].c_str(), 64ull << 20, size) || size < quennick::test_support::MinImageSize())
    return usage("bad size " + positional[0]);
  spec.size = size;
  if (!quennick::test_support::WriteFirmwareImage(positional[1], spec)) {
    std::fprintf(stderr, "make-firmware: cannot write %s\n", positional[1].c_str());
    return 1;
  }
  return 0;
}
