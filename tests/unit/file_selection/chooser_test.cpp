#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "pages/file_selection.h"
#include "temp_dir.h"

namespace quennick::pages {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string ZenityArgs =
    "arg=--file-selection\n"
    "arg=--title=Select Firmware File\n"
    "arg=--file-filter=Binary files (*.bin) | *.bin\n";
const std::string KdialogArgs =
    "arg=--getopenfilename\n"
    "arg=.\n"
    "arg=*.bin|Binary files\n";
// Every run must see the null device on its standard input and its standard error, and no other
// descriptor of ours (the fixture keeps two without close-on-exec).
const std::string Streams = "stdin=null\nstderr=null\n";

// What a stand-in chooser does: missing, or print something and exit with a status (or die of a
// signal), or lie on PATH without permission to run.
struct StandIn {
  enum Kind { Missing, Runs, Killed, NotExecutable } kind = Missing;
  std::string output;
  int status = 0;
};
StandIn missing() { return {}; }
StandIn prints(std::string out, int status = 0) { return {StandIn::Runs, std::move(out), status}; }
StandIn cancels() { return {StandIn::Runs, "", 1}; }

std::size_t openFds() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Stand-in `zenity` and `kdialog` in a directory of their own, which is all of PATH while a test runs:
// a real chooser installed on the machine stays out of reach. The scripts use shell built-ins only, so
// they need nothing else on PATH. Each records how its standard streams are connected and its
// arguments, one per line.
class Choosers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    ::setenv("PATH", bin_.path.c_str(), 1);
    // Our own standard input and error lead elsewhere than the null device, so a chooser that simply
    // inherited them would show it.
    for (int fd : {0, 2}) {
      saved_[fd] = ::dup(fd);
      int other = ::open((bin_ / "stream").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(other, 0);
      ASSERT_EQ(::dup2(other, fd), fd);
      ::close(other);
    }
  }
  void TearDown() override {
    if (savedPath_)
      ::setenv("PATH", savedPath_->c_str(), 1);
    else
      ::unsetenv("PATH");
    for (int fd : {0, 2}) {
      if (saved_[fd] < 0) continue;
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }

  void Install(const std::string& name, const StandIn& s) {
    const std::string script = bin_ / name;
    fs::remove(script);
    fs::remove(bin_ / (name + ".log"));
    if (s.kind == StandIn::Missing) return;
    std::ofstream f(script);
    f << "#!/bin/sh\n"
      << "{ [ /proc/self/fd/0 -ef /dev/null ] && echo stdin=null || echo stdin=other\n"
      << "  [ /proc/self/fd/2 -ef /dev/null ] && echo stderr=null || echo stderr=other\n"
      << "  for n in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && printf 'inherited fd %s\\n' $n; done\n"
      << "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > '" << bin_ / (name + ".log") << "'\n"
      << "printf 'chooser talk on stderr\\n' >&2\n"
      << "printf '%s' '" << s.output << "'\n";
    if (s.kind == StandIn::Killed) f << "kill -TERM $$\n";
    f << "exit " << s.status << "\n";
    f.close();
    fs::permissions(script, s.kind == StandIn::NotExecutable ? fs::perms::owner_read | fs::perms::owner_write
                                                             : fs::perms::owner_all);
  }

  // The recorded run of a stand-in, or nullopt when it never ran.
  std::optional<std::string> Log(const std::string& name) {
    std::ifstream f(bin_ / (name + ".log"));
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  TempDir bin_;
  std::optional<std::string> savedPath_;
  int saved_[3] = {-1, -1, -1};
};

TEST_F(Choosers, OpenFileLinux) {
  const std::string longPath = "/" + std::string(70000, 'a') + ".bin";  // more than a pipe holds
  struct Case {
    const char* what;
    StandIn zenity, kdialog;
    std::optional<std::string> want;  // nullopt: "no file dialog available"
    bool zenityRuns, kdialogRuns;
  };
  const Case cases[] = {
      {"zenity chooses", prints("/home/user/fw.bin\n"), prints("/wrong.bin\n"), "/home/user/fw.bin", true, false},
      {"spaces inside the path stay", prints("\t /home/user/my fw.bin \r\n"), missing(), "/home/user/my fw.bin", true,
       false},
      {"the whole output is read", prints(longPath + "\n"), missing(), longPath, true, false},
      {"cancelled zenity falls through to kdialog", cancels(), prints("  /k/fw.bin \n"), "/k/fw.bin", true, true},
      {"zenity missing", missing(), prints("/k/fw.bin\n"), "/k/fw.bin", false, true},
      {"zenity not executable", StandIn{StandIn::NotExecutable, "/z.bin", 0}, prints("/k/fw.bin\n"), "/k/fw.bin", false,
       true},
      {"zenity silent", prints(""), prints("/k/fw.bin\n"), "/k/fw.bin", true, true},
      {"zenity prints but fails", prints("/z.bin\n", 5), prints("/k/fw.bin\n"), "/k/fw.bin", true, true},
      {"zenity killed by a signal", StandIn{StandIn::Killed, "/z.bin\n", 0}, prints("/k/fw.bin\n"), "/k/fw.bin", true,
       true},
      {"white space only is an empty path", prints(" \n\t"), prints("/k/fw.bin\n"), "", true, false},
      {"kdialog white space only", cancels(), prints("\n"), "", true, true},
      {"both missing", missing(), missing(), std::nullopt, false, false},
      {"both cancelled", cancels(), cancels(), std::nullopt, true, true},
      {"kdialog prints but fails", missing(), prints("/k/fw.bin\n", 1), std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install("zenity", c.zenity);
    Install("kdialog", c.kdialog);
    const std::size_t fdsBefore = openFds();

    auto got = openFileLinux();

    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "no file dialog available");
    }
    EXPECT_EQ(Log("zenity"), c.zenityRuns ? std::optional(Streams + ZenityArgs) : std::nullopt);
    EXPECT_EQ(Log("kdialog"), c.kdialogRuns ? std::optional(Streams + KdialogArgs) : std::nullopt);
    // Every child reaped, every descriptor closed.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

// The worker hands the path over and asks for a frame; nothing at all happens without a path.
TEST_F(Choosers, OpenFileBrowserFillsTheSlotAndAsksForAFrame) {
  std::atomic<int> frames{0};
  core::Window window{[&] { frames.fetch_add(1); }};
  PendingPath slot;

  Install("zenity", prints("/home/user/fw.bin\n"));
  std::thread(openFileBrowser, std::ref(slot), &window).join();
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ(slot.Take(), "/home/user/fw.bin");
  EXPECT_EQ(slot.Take(), std::nullopt);

  for (const StandIn& z : {cancels(), prints("  \n"), missing()}) {
    Install("zenity", z);
    std::thread(openFileBrowser, std::ref(slot), &window).join();
    EXPECT_EQ(frames.load(), 1);
    EXPECT_EQ(slot.Take(), std::nullopt);
  }

  // Without a window the path still arrives.
  Install("zenity", prints("/a.bin"));
  std::thread(openFileBrowser, std::ref(slot), nullptr).join();
  EXPECT_EQ(slot.Take(), "/a.bin");
}

TEST(PendingPath, HoldsOnePathTheNewestWins) {
  PendingPath slot;
  EXPECT_EQ(slot.Take(), std::nullopt);
  slot.Put("/first.bin");
  slot.Put("/second.bin");
  EXPECT_EQ(slot.Take(), "/second.bin");
  EXPECT_EQ(slot.Take(), std::nullopt);
}

// Several workers putting while the frame loop takes: every take yields a whole path that was put.
TEST(PendingPath, SafeBetweenThreads) {
  PendingPath slot;
  constexpr int Puts = 2000;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done.load()) {
      if (auto p = slot.Take()) {
        EXPECT_TRUE(p->starts_with("/worker-")) << *p;
      }
    }
  });
  std::thread a([&] {
    for (int i = 0; i < Puts; ++i) slot.Put("/worker-a-" + std::to_string(i));
  });
  std::thread b([&] {
    for (int i = 0; i < Puts; ++i) slot.Put("/worker-b-" + std::to_string(i));
  });
  a.join();
  b.join();
  done.store(true);
  taker.join();
}

}  // namespace
}  // namespace quennick::pages
