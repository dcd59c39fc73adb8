#include "firmware_content.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quennick::test_support {
namespace {

// Words a firmware's log lines and format strings are made of.
constexpr const char* WORDS[] = {
    "wifi",     "connect", "failed",    "%d",     "%s",      "0x%08x", "task",   "timeout", "init",     "error",
    "receiver", "tuner",   "band",      "signal", "level",   "dB",     "event",  "queue",   "handler",  "state",
    "config",   "nvs",     "partition", "ota",    "update",  "boot",   "heap",   "free",    "alloc",    "spi",
    "i2c",      "uart",    "gpio",      "pin",    "mode",    "set",    "get",    "invalid", "argument", "not",
    "found",    "ready",   "start",     "stop",   "done",    "retry",  "after",  "ms",      "bytes",    "buffer",
    "overflow", "frame",   "sync",      "lost",   "channel", "audio",  "volume", "mute",    "display",  "menu",
    "preset",   "scan",    "station",   "rds",    "text",    "clock",  "alarm",  "power",   "battery",  "low"};
constexpr const char* TAGS[] = {"app_main", "radio", "tuner", "wifi", "nvs", "ota", "audio", "ui", "rds", "power"};

// One instruction form: its fixed bits and which bits vary (a register, an immediate).
struct Form {
  std::uint32_t bits = 0, vary = 0;
  int size = 3;
};

class Model {
 public:
  explicit Model(std::uint32_t seed) : rng_(seed) {
    // A few hundred instruction forms; code uses a handful of them most of the time.
    for (auto& f : forms_) {
      f.size = unit() < 0.45 ? 2 : 3;
      const std::uint32_t mask = f.size == 2 ? 0xFFFF : 0xFFFFFF;
      f.bits = static_cast<std::uint32_t>(rng_()) & mask;
      // Operands: mostly one or two 4-bit register fields, sometimes an 8-bit immediate.
      f.vary = 0;
      const int fields = 1 + static_cast<int>(rng_() % 2);
      for (int i = 0; i < fields; ++i) f.vary |= 0xFu << (4 * (1 + rng_() % (f.size * 2 - 1)));
      if (unit() < 0.15) f.vary |= 0xFFu << (8 * (f.size - 1));
      f.vary &= mask;
      f.bits &= ~f.vary;
    }
    // Idioms that open and close most functions.
    prologue_ = {0x36, 0x41, 0x00};
    epilogue_ = {0x1D, 0xF0};
  }

  void fill(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    while (at < out.size()) {
      const double kind = unit();
      std::size_t len = 256 + rng_() % 6144;
      len = std::min(len, out.size() - at);
      auto region = out.subspan(at, len);
      if (kind < 0.62) {
        code(region);
      } else if (kind < 0.73) {
        strings(region);
      } else if (kind < 0.83) {
        table(region);
      } else if (kind < 0.86) {
        std::fill(region.begin(), region.end(), unit() < 0.5 ? 0x00 : 0xFF);
      } else {
        for (auto& b : region) b = static_cast<std::uint8_t>(rng_());
      }
      at += len;
    }
  }

 private:
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  // Small indices far more often than large ones, as instructions and registers are used.
  std::size_t skewed(std::size_t n, double power) {
    return std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * std::pow(unit(), power)));
  }

  void put(std::span<std::uint8_t> out, std::size_t& at, std::uint32_t v, int size) {
    for (int i = 0; i < size && at < out.size(); ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  void code(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    while (at < out.size()) {
      // A function: its prologue, a body, sometimes a literal pool of addresses, its epilogue.
      for (std::uint8_t b : prologue_) put(out, at, b, 1);
      const std::size_t body = 8 + rng_() % 60;
      for (std::size_t i = 0; i < body && at < out.size(); ++i) {
        if (at > 64 && unit() < REPEAT) {
          // A sequence met before: a call with its argument set-up, a loop's bookkeeping.
          const std::size_t len = 4 + rng_() % 12;
          std::size_t from = at - 16 - rng_() % std::min<std::size_t>(at - 16, 2048);
          for (std::size_t k = 0; k < len && at < out.size(); ++k, ++from) out[at++] = out[from];
          continue;
        }
        const Form& f = forms_[skewed(forms_.size(), 3.0)];
        // Immediates are mostly small: offsets into a stack frame or a structure.
        std::uint32_t operand = static_cast<std::uint32_t>(rng_() % 16) * 0x01010101u;
        // Registers: a1 to a4 and a8 to a10 most of the time.
        for (int nib = 0; nib < f.size * 2; ++nib) {
          if (!((f.vary >> (4 * nib)) & 0xF)) continue;
          const std::uint32_t reg = REGS[skewed(std::size(REGS), 1.6)];
          operand = (operand & ~(0xFu << (4 * nib))) | reg << (4 * nib);
        }
        put(out, at, f.bits | (operand & f.vary), f.size);
      }
      if (unit() < 0.3) {
        const std::size_t literals = 1 + rng_() % 6;
        for (std::size_t i = 0; i < literals; ++i)
          put(out, at, 0x3F400000u + 4u * static_cast<std::uint32_t>(rng_() % 40000), 4);
      }
      for (std::uint8_t b : epilogue_) put(out, at, b, 1);
    }
  }

  void strings(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    std::string line;
    while (at < out.size()) {
      line.clear();
      if (unit() < 0.5) {
        line = std::string("\x1b[0;3") + "123"[rng_() % 3] + "m" + "EWI"[rng_() % 3] + " (%lu) " +
               TAGS[skewed(std::size(TAGS), 1.5)] + ": ";
      }
      const std::size_t words = 2 + rng_() % 8;
      for (std::size_t i = 0; i < words; ++i) {
        if (i) line += ' ';
        line += WORDS[skewed(std::size(WORDS), 1.8)];
      }
      line.push_back('\0');
      while (line.size() % 4) line.push_back('\0');
      for (char c : line) put(out, at, static_cast<std::uint8_t>(c), 1);
    }
  }

  void table(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    const double shape = unit();
    std::uint32_t v = shape < 0.5 ? 0x3F400000u + 16u * static_cast<std::uint32_t>(rng_() % 100000)
                                  : static_cast<std::uint32_t>(rng_() % 4096);
    while (at < out.size()) {
      if (shape < 0.5) {
        v += 4u * static_cast<std::uint32_t>(1 + rng_() % 64);  // pointers into a structure array
        put(out, at, v, 4);
      } else if (shape < 0.8) {
        v = static_cast<std::uint32_t>(std::max(0.0, 2048.0 + 1800.0 * std::sin(0.05 * at) + (rng_() % 64)));
        put(out, at, v, 2);  // a sampled curve
      } else {
        put(out, at, static_cast<std::uint32_t>(rng_() % 256), 4);  // small constants in words
      }
    }
  }

  static constexpr double REPEAT = 0.3;
  static constexpr std::uint32_t REGS[] = {1, 2, 3, 10, 8, 4, 9, 11, 5, 12, 6, 13, 7, 14, 15, 0};
  std::mt19937_64 rng_;
  std::array<Form, 384> forms_{};
  std::vector<std::uint8_t> prologue_, epilogue_;
};

}  // namespace

void FillLikeFirmware(std::span<std::uint8_t> out, std::uint32_t seed) { Model(seed).fill(out); }

}  // namespace quennick::test_support
