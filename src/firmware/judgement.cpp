/*
 * Judges whether a firmware can be flashed, from a path, from bytes or from a size alone, and
 * words the outcome. JudgeFirmware goes from cheap to costly: JudgeFirmwareFile checks the
 * extension and the stat, ReadFileBytes loads the content, and JudgeFirmwareBytes checks the size
 * again before it has the image parsed. The outcome is a FirmwareVerdict, whose Text and Cause
 * turn it into a message.
 */
#include "firmware/judgement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quennick::firmware {
namespace {

std::string formatMB(const char* fmt, std::int64_t size) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, static_cast<double>(size) / 1048576.0);
  return buf;
}

// The system's words, lower case where they are a sentence: "permission denied".
std::string errorText(int err) {
  char buf[256];
  // The GNU strerror_r returns its text by pointer, which need not be buf, so the return value is
  // what gets copied.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // A lower-case second letter marks an ordinary word: "No such file" becomes "no such file",
  // while an acronym keeps its capitals.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string_view FirmwareExtension(std::string_view path) {
  // The directories go first, so "v1.2/fw" yields an empty extension rather than ".2/fw".
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
}

FirmwareVerdict JudgeFirmwareSize(std::int64_t size) {
  FirmwareVerdict v;
  v.Size = size;
  v.IsRegular = true;
  // Both limits are inclusive: a size equal to the minimum or the maximum is Valid.
  v.Check = size < MinFirmwareSize   ? FirmwareCheck::TooSmall
            : size > MaxFirmwareSize ? FirmwareCheck::TooLarge
                                     : FirmwareCheck::Valid;
  return v;
}

FirmwareVerdict JudgeFirmwareBytes(std::span<const std::uint8_t> data) {
  FirmwareVerdict v = JudgeFirmwareSize(static_cast<std::int64_t>(data.size()));
  if (!v.Valid()) return v;
  if (auto image = JudgeFirmwareImage(data)) {
    v.Image = std::move(*image);
  } else {
    v.Check = FirmwareCheck::NotStartable;
    v.Problem = image.error();
  }
  return v;
}

core::Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::Fail(core::Wrap("open " + path, core::Error(errorText(errno))));
  std::vector<std::uint8_t> data;
  std::size_t used = 0;
  for (;;) {
    // With less than 64 KiB free, the buffer grows to 256 KiB past used, but not beyond limit.
    // Once limit bytes are in, it cannot grow, used equals its size and the loop ends.
    if (data.size() < used + 64 * 1024) data.resize(std::min(limit, used + 256 * 1024));
    if (used == data.size()) break;
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::Fail(core::Wrap("read " + path, core::Error(errorText(err))));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

FirmwareVerdict UnreadableVerdict(const core::Error& e) {
  FirmwareVerdict v;
  v.Check = FirmwareCheck::Unreadable;
  v.ReadError = e.Cause() ? e.Cause()->Own() : e.Own();  // the system's reason, without the path
  return v;
}

FirmwareVerdict JudgeFirmware(const std::string& path) {
  FirmwareVerdict v = JudgeFirmwareFile(path);
  if (!v.Valid()) return v;
  // The extra byte lets a file that grew past the maximum after the stat be judged TooLarge
  // instead of being cut to fit.
  auto data = ReadFileBytes(path, static_cast<std::size_t>(MaxFirmwareSize) + 1);
  if (!data) return UnreadableVerdict(data.error());
  return JudgeFirmwareBytes(*data);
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
  v = JudgeFirmwareSize(st.st_size);
  // Set after JudgeFirmwareSize, which replaces the whole verdict and puts IsRegular at true.
  v.IsRegular = S_ISREG(st.st_mode);
  v.IsDirectory = S_ISDIR(st.st_mode);
  return v;
}

std::string FirmwareVerdict::Text() const {
  switch (Check) {
    case FirmwareCheck::NoPath:
      return {};
    case FirmwareCheck::WrongExtension:
      return "✗ File must have .bin extension";
    case FirmwareCheck::NotFound:
      return "✗ File not found";
    case FirmwareCheck::Unreadable:
      return "✗ File cannot be read (" + ReadError + ")";
    case FirmwareCheck::NotStartable:
      return Problem ? Problem->Text() : std::string("✗ Not a firmware image for the receiver");
    case FirmwareCheck::TooSmall:
      return formatMB("✗ File too small: %.2f MB (min: 0.8 MB)", Size);
    case FirmwareCheck::TooLarge:
      return formatMB("✗ File too large: %.2f MB (max: 2.0 MB)", Size);
    case FirmwareCheck::Valid:
      return formatMB("✓ File is valid (%.2f MB)", Size);
  }
  return {};
}

// Derived from Text, so the two wordings stay in step: "✗ File not found" becomes "file not
// found", and NoPath stays empty.
std::string FirmwareVerdict::Cause() const {
  std::string text = Text();
  // Both marks are three bytes in UTF-8, followed by a space.
  if (text.starts_with("✗ ") || text.starts_with("✓ ")) text.erase(0, std::string_view("✗ ").size());
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace quennick::firmware
