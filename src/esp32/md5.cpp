/*
 * Hashes the whole range in one pass and spells the 16-byte digest as text.
 */
#include "esp32/md5.h"

#include <nettle/md5.h>

namespace quennick::esp32 {

std::string md5Hex(std::span<const std::uint8_t> data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (std::uint8_t b : digest) {
    // High nibble first, so 0xA5 becomes "a5" and 16 bytes give 32 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace quennick::esp32
