#pragma once
// A temporary directory for one test, removed with everything in it afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "firmware_image.h"

namespace quennick::pages::testing {

struct TempDir {
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "qfiles-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// A sparse file of exactly size bytes: nothing is written, so even 2 MiB costs nothing.
inline void MakeSparse(const std::string& path, std::int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// An application image of exactly size bytes that the receiver would start (the shared generator).
inline void MakeImage(const std::string& path, std::int64_t size, test_support::ImageSpec spec = {}) {
  spec.size = static_cast<std::size_t>(size);
  ASSERT_TRUE(test_support::WriteFirmwareImage(path, spec)) << path;
}

// Sets the modification time to sec seconds and nsec nanoseconds after 1970, following a link.
inline void SetModTime(const std::string& path, std::time_t sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace quennick::pages::testing
