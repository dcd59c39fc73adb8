#pragma once
// The program's version, shown on the splash screen and by quennick-flash --version.
namespace quennick::core {
inline constexpr const char* ProgramVersion = "1.0";
}
