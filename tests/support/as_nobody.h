#pragma once
// Runs part of a test in a forked child that became the user `nobody`: root passes by exclusive use
// and file modes, so refusals are only seen from an ordinary user's process. The test must run as root.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quennick::test_support {

struct ChildOutcome {
  std::string output;  // what the child's body returned
  int status = 0;      // as waitpid reports it; exit code 3 when the child could not become `nobody`
};

inline ChildOutcome RunAsNobody(const std::function<std::string()>& body) {
  ChildOutcome out;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}

}  // namespace quennick::test_support
