#pragma once
// The pictures the program carries inside itself: a read-only set of files, looked up by exact name.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quennick::assets {

// Name → bytes. The set does not own the bytes: the embedded set points into the program's read-only
// data, and a set built by hand (a test's) points into storage that must outlive it.
struct AssetSet {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;

  // The bytes of the file called exactly `name` (case included; there are no folders or patterns).
  // Fails with "open <name>: file does not exist" when the set holds no such file.
  core::Result<std::span<const std::uint8_t>> Read(std::string_view name) const;
};

// The embedded set: "background.png", "connection-diagram.png", "icon.png" and "logo.png", compiled in
// from assets/ at build time.
extern const AssetSet FS;

}  // namespace quennick::assets
