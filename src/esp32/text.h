/*
 * Measures the formatted text in one pass, then writes it into a string of that length.
 */
#pragma once
// printf-style formatting for status and error texts.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace quennick::esp32 {

[[gnu::format(printf, 1, 2)]] inline std::string textf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // Measuring uses up the list it is given, so the writing pass needs its own.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A formatting error (negative n) yields an empty string.
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

}  // namespace quennick::esp32
