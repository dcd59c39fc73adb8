#include "pages/file_selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace quennick::pages {
namespace {

using firmware::FirmwareExtension;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct BinFile {
  std::string path;
  std::int64_t modTime;
};

// ---- running a chooser ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Keeps a pipe end off 0, 1 and 2, so that setting up the child's standard streams cannot clobber
// it (only matters when the process runs with one of them closed).
bool moveAboveStdio(Fd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Runs program (found through PATH, no shell) with args, standard input from /dev/null, standard error
// discarded. Returns its whole standard output when it started and exited with status 0; nullopt when
// it could not be started or failed.
std::optional<std::string> runProgram(const char* program, std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec on both ends: a chooser started at the same time by another thread must not inherit
  // this pipe, or this one would never see the end of its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  if (!moveAboveStdio(readEnd) || !moveAboveStdio(writeEnd)) return std::nullopt;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  // dup2 clears close-on-exec on the copy; the originals close at exec.
  bool ok = posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
            // Nothing else of ours (the serial port, another chooser's pipe) stays open in the chooser.
            posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  // The worker thread may inherit a blocked signal mask from the window thread; the chooser starts
  // with none blocked.
  posix_spawnattr_t attr;
  bool attrOk = posix_spawnattr_init(&attr) == 0;
  if (attrOk) {
    sigset_t none;
    sigemptyset(&none);
    ok = ok && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK) == 0;
  }

  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ok && attrOk ? posix_spawnp(&pid, program, &actions, &attr, argv.data(), environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  if (attrOk) posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // the child holds the only write end now, so its exit ends our reading
  if (rc != 0) return std::nullopt;

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view Space = " \t\r\n\v\f";
  auto first = s.find_first_not_of(Space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(Space);
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

void validateFile(app::AppState& state) {
  // Name and status first; the bytes are read and judged only when the size passes.
  const firmware::FirmwareVerdict verdict = firmware::JudgeFirmware(state.FirmwarePath);
  state.FileValid = verdict.Valid();
  if (verdict.Valid()) state.FileSize = verdict.Size;
  state.ValidationMsg = verdict.Text();
  state.FileHeadline = verdict.Valid() && verdict.Image ? verdict.Image->Headline() : "";
}

std::optional<std::string> autoSelectBinFile(app::AppState& state, const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  auto join = [&](const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
  };

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string name = e->d_name;
    // A directory as listed is skipped; a symbolic link is taken for what it is, not followed.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat lst {};
      isDir = ::lstat(join(name).c_str(), &lst) == 0 && S_ISDIR(lst.st_mode);
    }
    if (isDir || FirmwareExtension(name) != ".bin") continue;
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);

  std::vector<BinFile> candidates;
  for (const auto& name : names) {
    std::string path = join(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    candidates.push_back({std::move(path), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  if (candidates.empty()) return std::nullopt;

  // Newest second first; files of the same second keep their name order.
  std::ranges::stable_sort(candidates, [](const BinFile& a, const BinFile& b) { return a.modTime > b.modTime; });
  state.FirmwarePath = candidates.front().path;
  validateFile(state);
  return candidates.front().path;
}

std::optional<std::string> autoSelectBinFile(app::AppState& state) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return autoSelectBinFile(state, cwd.get());
}

core::Result<std::string> openFileLinux() {
  // A chooser counts only when it exits with status 0 and printed something; output of white space
  // alone still counts and gives an empty path.
  if (auto out = runProgram(
          "zenity", {"--file-selection", "--title=Select Firmware File", "--file-filter=Binary files (*.bin) | *.bin"});
      out && !out->empty()) {
    return trimSpace(*out);
  }
  if (auto out = runProgram("kdialog", {"--getopenfilename", ".", "*.bin|Binary files"}); out && !out->empty()) {
    return trimSpace(*out);
  }
  return core::Fail("no file dialog available");
}

void openFileBrowser(PendingPath& slot, const core::Window* window) {
  auto path = openFileLinux();
  if (!path || path->empty()) return;
  slot.Put(std::move(*path));
  if (window) window->Invalidate();
}

}  // namespace quennick::pages
