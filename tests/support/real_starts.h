#pragma once
// Real starts for a test about the start, in the test programs that make quick ones the default.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quennick::test_support {

// For a test about the start: the simulated receivers take their real start-up time and the programs
// listen their full second after the information block, whatever the test programs' environment makes
// the default (test_environment.cpp). Simulators and options made while it lives, and programs started
// meanwhile, start as real receivers do.
class RealStarts {
 public:
  RealStarts() {
    for (auto& [name, value] : saved_) {
      if (const char* v = std::getenv(name)) value = v;
      ::unsetenv(name);
    }
  }
  ~RealStarts() {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name, value->c_str(), 1);
  }
  RealStarts(const RealStarts&) = delete;
  RealStarts& operator=(const RealStarts&) = delete;

 private:
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"QUENNICK_DEVSIM_INSTANT_START", {}},
                                                                  {"QUENNICK_START_SETTLE", {}}};
};

}  // namespace quennick::test_support
