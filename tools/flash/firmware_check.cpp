/*
 * Judges a firmware file in two passes, first as a file on disk and then by its image, and ends
 * the program with status 2 at the first refusal.
 */
#include "firmware_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "serial/port.h"

namespace quennick::flash {

core::FirmwareVerdict JudgeFile(const std::string& path, bool force) {
  const auto verdict = core::JudgeFirmwareFile(path);
  // Never returns, so each check below can count on the ones before it having passed.
  auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), path.c_str());
    std::exit(2);
  };
  if (verdict.Check == core::FirmwareCheck::WrongExtension || verdict.Check == core::FirmwareCheck::NotFound)
    refuse(verdict.Text());
  struct stat st {};
  // Asked before IsRegular, which would give a directory only the general message.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuse("✗ File is a directory");
  if (!verdict.IsRegular) refuse("✗ Not a regular file");
  if (!verdict.Valid()) refuse(verdict.Text());
  if (::access(path.c_str(), R_OK) != 0) refuse("✗ File cannot be read (" + serial::SystemErrorText(errno) + ")");
  const auto judged = core::JudgeFirmware(path);
  // Force excuses this one verdict; any other invalid one still reaches refuse.
  if (judged.Check == core::FirmwareCheck::NotStartable && force) {
    std::fprintf(stderr, "quennick-flash: warning: --force: flashing a file the receiver will not start (%s): %s\n",
                 judged.Problem->Cause().c_str(), path.c_str());
  } else if (!judged.Valid()) {
    refuse(judged.Text());
  }
  return judged;
}

int DescribeFile(const std::string& path) {
  // Without force, only a valid verdict comes back, which the dereference of Image below relies
  // on.
  const auto judged = JudgeFile(path, false);
  std::printf("file: %s\nsize: %lld bytes\n%s", path.c_str(), static_cast<long long>(judged.Size),
              core::DescribeImage(*judged.Image).c_str());
  return 0;
}

}  // namespace quennick::flash
