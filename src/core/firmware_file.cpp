/*
 * Judges a firmware image by name and size and words the verdict. The name is checked before the
 * disk is asked, and bytes already in memory go through the same size limits as a file.
 */
#include "core/firmware_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

namespace quennick::core {
namespace {

std::string formatMB(const char* fmt, std::int64_t size) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, static_cast<double>(size) / 1048576.0);
  return buf;
}

}  // namespace

std::string_view FirmwareExtension(std::string_view path) {
  // Folders go first, so a dot in one is not taken for an extension: "/a.b/image" has none.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
}

FirmwareVerdict JudgeFirmwareSize(std::int64_t size) {
  FirmwareVerdict v;
  v.Size = size;
  v.IsRegular = true;
  // 838859 bytes is too small; 838860 and 2097152 are both valid.
  v.Check = size < MinFirmwareSize   ? FirmwareCheck::TooSmall
            : size > MaxFirmwareSize ? FirmwareCheck::TooLarge
                                     : FirmwareCheck::Valid;
  return v;
}

FirmwareVerdict JudgeFirmwareFile(const std::string& path) {
  FirmwareVerdict v;
  if (path.empty()) return v;
  if (FirmwareExtension(path) != ".bin") {
    v.Check = FirmwareCheck::WrongExtension;
    return v;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    v.Check = FirmwareCheck::NotFound;
    return v;
  }
  // The size verdict sets IsRegular to true, so the file's real type has to be stored after it.
  v = JudgeFirmwareSize(st.st_size);
  v.IsRegular = S_ISREG(st.st_mode);
  return v;
}

std::string FirmwareVerdict::Text() const {
  switch (Check) {
    case FirmwareCheck::NoPath: return {};
    case FirmwareCheck::WrongExtension: return "✗ File must have .bin extension";
    case FirmwareCheck::NotFound: return "✗ File not found";
    case FirmwareCheck::TooSmall: return formatMB("✗ File too small: %.2f MB (min: 0.8 MB)", Size);
    case FirmwareCheck::TooLarge: return formatMB("✗ File too large: %.2f MB (max: 2.0 MB)", Size);
    case FirmwareCheck::Valid: return formatMB("✓ File is valid (%.2f MB)", Size);
  }
  return {};
}

std::string FirmwareVerdict::Cause() const {
  std::string text = Text();
  // Both marks are three bytes in UTF-8, followed by a space.
  if (text.starts_with("✗ ") || text.starts_with("✓ ")) text.erase(0, std::string_view("✗ ").size());
  // The mark must be gone by now, so that index 0 is the first letter: "✗ File not found" becomes
  // "file not found".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quennick::core
