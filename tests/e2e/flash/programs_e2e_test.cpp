// quennick-devsim as a program, the way scripts and the window tests run it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "devsim.h"
#include "e2e_support.h"
#include "firmware/firmware.h"

// Drives the simulator binary through posix_spawn and checks what another process can see of it:
// the symlink, standard output and error, exit status and flash image. The first two tests leave
// it running in the background, wait for a sign that it is ready, upload through the link from the
// test process, then send SIGTERM and reap it before judging what it left. The last runs it to
// completion with bad arguments and with --help.
extern char** environ;

namespace quennick::e2e {
namespace {

// The simulator as a background program: first line its path, a link on request, and on SIGTERM the
// flash image written and exit status 0.
TEST(DevsimProgram, ServesALinkAndWritesTheImageOnSigterm) {
  TempDir dir;
  auto [file, data] = dir.Firmware(MinImage, 5);
  const auto link = dir.File("ttyUSB9"), image = dir.File("image.bin");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The simulator's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  std::vector<std::string> args = {QUENNICK_DEVSIM_BIN, "--link", link, "--image-out", image, "--noise"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  // The parent then drops its own write end; otherwise the read below would block forever if the
  // simulator exited without printing a line.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);

  std::string line;
  char ch;
  while (::read(pipeFds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(pipeFds[0]);
  EXPECT_TRUE(line.starts_with("/dev/pts/")) << line;
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), line);

  auto up = Upload(link, file);
  EXPECT_TRUE(up.result) << up.result.error().Text();

  ::kill(pid, SIGTERM);
  // Waiting for the exit also ensures the image is read only after the simulator is done with it.
  // WIFEXITED tells a handled SIGTERM from death by the signal.
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // is_symlink looks at the link itself, so a dangling link left behind would still be caught.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  const std::string img = Slurp(image);
  // The image is the whole 4 MiB flash, 4194304 bytes, and the uploaded file must sit at 0x10000,
  // byte 65536.
  ASSERT_EQ(img.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(img.data()) + 0x10000));
}

// --chaos with a seed: the faults of that seed, session by session, each told on standard error with
// whether it struck; the same seed the soak's replay test meets in process.
TEST(DevsimProgram, ChaosRepeatsItsSeed) {
  TempDir dir;
  auto [file, data] = dir.Firmware(MinImage, 6);
  const auto link = dir.File("ttyUSB8"), err = dir.File("err.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {QUENNICK_DEVSIM_BIN, "--link", link, "--chaos", "0.8", "--seed", "255"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Standard output is discarded here, so the link's appearance is the sign that uploads can
  // begin.
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::is_symlink(link); }));

  auto first = Upload(link, file);
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().Text(), "failed to identify chip: command failed: status=0x01, error=0x0a");
  // Session 0 must be logged before the next upload starts, which keeps the two sessions apart.
  ASSERT_TRUE(PollUntil([&] { return Slurp(err).contains("session 0:"); }));
  // The device vanishes when asked for the MD5 and comes back under the same name.
  auto second = Upload(link, file);
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().Text(), "failed to verify flash: failed to read response: Port has been closed");
  // Both conditions matter: the log line tells of the fault, the link that the device is back.
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::is_symlink(link) && Slurp(err).contains("session 1:"); }));

  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_TRUE(
      Slurp(err).starts_with("quennick-devsim: session 0: ROM error 0x0A at READ_REG (struck)\n"
                             "quennick-devsim: session 1: vanished at SPI_FLASH_MD5, back under the same name "
                             "(struck)\n"))
      << Slurp(err);
}

// Each bad command line must end with status 2 and the usage on standard error. Several values lie
// just outside a limit: 0x100 is one more than a byte holds, 0x100000000 one more than 32 bits
// hold, and the MAC has five bytes instead of six.
TEST(DevsimProgram, RejectsBadArguments) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--bogus"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--fail-block"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--stop-at", "NOPE"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--error", "0x100"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--chaos", "1.5"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--seed", "-1"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--chip-magic", "0x100000000"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--mac", "24:0a:c4:5e:71"}}) {
    auto o = RunProgram(dir, args);
    EXPECT_EQ(o.status, 2) << args[1];
    EXPECT_TRUE(o.err.contains("usage: quennick-devsim")) << o.err;
  }
  // Help that was asked for is a success, so its text is looked for on standard output, not
  // standard error.
  auto help = RunProgram(dir, {QUENNICK_DEVSIM_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("--hangup-at-block N")) << help.out;
  EXPECT_TRUE(help.out.contains("--corrupt-block N")) << help.out;
  EXPECT_TRUE(help.out.contains("--chaos RATE")) << help.out;
  EXPECT_TRUE(help.out.contains("--chip-magic N")) << help.out;
  EXPECT_TRUE(help.out.contains("--mac XX:XX:XX:XX:XX:XX")) << help.out;
}

}  // namespace
}  // namespace quennick::e2e
