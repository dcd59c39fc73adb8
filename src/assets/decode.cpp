#include "assets/decode.h"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>

namespace quennick::assets {
namespace {

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<std::uint8_t, 3> JPEG_SIGNATURE = {0xFF, 0xD8, 0xFF};

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> data, const std::array<std::uint8_t, N>& signature) {
  return data.size() >= N && std::equal(signature.begin(), signature.end(), data.begin());
}

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

core::Result<DecodedImage> Decode(std::span<const std::uint8_t> data) {
  // Only the two formats the program carries: the decoder would otherwise also try formats that have
  // no signature of their own, and could take damaged bytes for one of them.
  if (!startsWith(data, PNG_SIGNATURE) && !startsWith(data, JPEG_SIGNATURE)) {
    return core::Fail("unknown image format");
  }
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return core::Fail("image too large");

  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width, &height, &channels, STBI_rgb_alpha));
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return core::Fail(core::Wrap("cannot decode image", core::Error(reason ? reason : "unknown error")));
  }
  const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  DecodedImage image{width, height, std::vector<std::uint8_t>(pixels.get(), pixels.get() + size)};
  return image;
}

}  // namespace quennick::assets
