#pragma once
// errno as the kind of what went wrong, and the system's words for it, lower case where they are a
// sentence as our error texts are: "permission denied", "no space left on device".
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"

namespace quennick::core {

inline std::string SystemText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // "No such file or directory" -> "no such file or directory"; leave "I/O..." style words alone.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// errno mapped once, to what went wrong.
inline ErrorKind KindOfErrno(int err) {
  switch (err) {
    case EACCES:
      return ErrorKind::PermissionDenied;
    case EBUSY:
      return ErrorKind::PortBusy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ErrorKind::NoDevice;
    case ENOTTY:
      return ErrorKind::NotASerialPort;
    case ENOSPC:
      return ErrorKind::DiskFull;
    default:
      return ErrorKind::SystemError;
  }
}

// A failed system call as an error: its kind, errno as its code, the system's words.
inline Error SystemFailure(int err) { return Error(KindOfErrno(err), err, SystemText(err)); }

}  // namespace quennick::core
