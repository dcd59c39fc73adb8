/*
 * Judges the firmware file in two rounds and hands back the bytes read. LoadFile first takes the
 * verdict on the path, then reads the file once and takes the verdict on its bytes, the only one
 * --force can override. DescribeFile goes through the same steps without force.
 */
#include "firmware_check.h"

#include <cstdio>
#include <cstdlib>

#include "report.h"

namespace quennick::flash {

firmware::FirmwarePtr LoadFile(const std::string& path, bool force) {
  const auto verdict = firmware::JudgeFirmwareFile(path);
  auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), Escaped(path).c_str());
    std::exit(2);
  };
  if (verdict.Check == firmware::FirmwareCheck::WrongExtension || verdict.Check == firmware::FirmwareCheck::NotFound)
    refuse(verdict.Text());
  // The file's status once, then its bytes once: every port is written with what was read here.
  if (verdict.IsDirectory) refuse("✗ File is a directory");
  if (!verdict.IsRegular) refuse("✗ Not a regular file");
  if (!verdict.Valid()) refuse(verdict.Text());
  auto read = firmware::ReadFirmware(path);
  if (!read) refuse(firmware::UnreadableVerdict(read.error()).Text());
  const firmware::FirmwarePtr fw = std::move(*read);
  const auto& judged = fw->verdict;
  // Force excuses NotStartable alone; another failed verdict falls through to the refusal below.
  // Problem is dereferenced only in this case.
  if (judged.Check == firmware::FirmwareCheck::NotStartable && force) {
    std::fprintf(stderr, "quennick-flash: warning: --force: flashing a file the receiver will not start (%s): %s\n",
                 judged.Problem->Cause().c_str(), Escaped(path).c_str());
  } else if (!judged.Valid()) {
    refuse(judged.Text());
  }
  return fw;
}

int DescribeFile(const std::string& path) {
  // Without force a file that would not start ends the program here, before its image is
  // dereferenced.
  const auto fw = LoadFile(path, false);
  std::printf("file: %s\nsize: %lld bytes\n%s", Escaped(path).c_str(), static_cast<long long>(fw->Size()),
              firmware::DescribeImage(*fw->Image()).c_str());
  return 0;
}

}  // namespace quennick::flash
