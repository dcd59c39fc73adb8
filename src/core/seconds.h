#pragma once
// A time as a person gives it, in seconds ("1.5"), on the command line or in the environment.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace quennick::core {

// The whole of `text` as seconds from 0 to `most`, to the millisecond; nothing for anything else
// (empty, characters after the number, negative, not a number, beyond `most`).
inline std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text, double most) {
  char* end = nullptr;
  const double s = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(s >= 0) || !(s <= most)) return std::nullopt;
  return std::chrono::milliseconds(std::llround(s * 1000));
}

}  // namespace quennick::core
