/*
 * Builds the shared, read-only value that holds a firmware's bytes with their digests and verdict.
 * ReadFirmware loads a file and passes anything up to the maximum size to MakeFirmware, which
 * judges and hashes it once. Writable then decides from the stored verdict, without looking at the
 * bytes again.
 */
#include "firmware/firmware.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <algorithm>

namespace quennick::firmware {
namespace {

std::string hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

std::optional<std::string> Firmware::Project() const {
  // An empty project in a description that is present comes back as an empty string, not as
  // nullopt.
  if (const auto* image = Image(); image && image->hasDescription) return image->project;
  return std::nullopt;
}

std::optional<std::string> Firmware::Version() const {
  if (const auto* image = Image(); image && image->hasDescription) return image->version;
  return std::nullopt;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof out, out);
  return hex(out, sizeof out);
}

std::string Md5Hex(std::span<const std::uint8_t> data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  std::uint8_t out[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof out, out);
  return hex(out, sizeof out);
}

core::Status Writable(const Firmware& fw, bool anyImage) {
  const auto& v = fw.verdict;
  // anyImage lifts NotStartable alone: a file below the minimum size is refused even with it.
  if (v.Valid() || (anyImage && v.Check == FirmwareCheck::NotStartable)) return {};
  return core::Fail(v.Cause());
}

FirmwarePtr MakeFirmware(std::string path, std::vector<std::uint8_t> bytes) {
  auto f = std::make_shared<Firmware>();
  f->path = std::move(path);
  f->verdict = JudgeFirmwareBytes(bytes);
  f->sha256 = Sha256Hex(bytes);
  f->md5 = Md5Hex(bytes);
  // Moved last, since the verdict and both digests above read from bytes.
  f->bytes = std::move(bytes);
  return f;
}

core::Result<FirmwarePtr> ReadFirmware(const std::string& path) {
  // One byte beyond the largest firmware tells a file too large without reading all of it.
  auto data = ReadFileBytes(path, static_cast<std::size_t>(MaxFirmwareSize) + 1);
  if (!data) return core::Fail(data.error());
  if (static_cast<std::int64_t>(data->size()) <= MaxFirmwareSize) return MakeFirmware(path, std::move(*data));
  auto f = std::make_shared<Firmware>();
  f->path = path;
  const auto status = JudgeFirmwareFile(path);
  // The file is known to exceed the limit, but status.Size may not show it: a path without .bin is
  // refused before its size is taken. The max keeps the verdict at TooLarge.
  f->verdict = JudgeFirmwareSize(std::max<std::int64_t>(status.Size, MaxFirmwareSize + 1));
  return FirmwarePtr(std::move(f));
}

}  // namespace quennick::firmware
