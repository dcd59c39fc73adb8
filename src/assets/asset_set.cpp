/*
 * Finds a file's bytes by name; the map's std::less<> lets find take the string_view without a
 * copy.
 */
#include "assets/asset_set.h"

namespace quennick::assets {

core::Result<std::span<const std::uint8_t>> AssetSet::Read(std::string_view name) const {
  auto it = files.find(name);
  if (it == files.end()) {
    return core::Fail(core::Wrap("open " + std::string(name), core::Error("file does not exist")));
  }
  return it->second;
}

}  // namespace quennick::assets
