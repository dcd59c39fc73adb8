// quennick-flash and quennick-devsim as programs, the way scripts and the window tests run them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "devsim.h"
#include "e2e_support.h"
#include "esp32/md5.h"

extern char** environ;

namespace quennick::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the program without a shell, its output going to files (not a terminal).
Outcome run(const TempDir& dir, std::vector<std::string> args) {
  const auto outPath = dir.File("stdout"), errPath = dir.File("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  o.out = slurp(outPath);
  o.err = slurp(errPath);
  return o;
}

TEST(FlashProgram, FlashesTheSimulatorAndPrintsTheSteps) {
  TempDir dir;
  auto [file, data] = dir.Firmware(100'000);
  auto sim = devsim::Simulator::Start({});
  ASSERT_TRUE(sim);
  auto o = run(dir, {QUENNICK_FLASH_BIN, (*sim)->PortPath(), file});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  auto flash = (*sim)->Flash();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x10000));
  EXPECT_TRUE(o.out.starts_with("Connecting to bootloader...\n✓ Connected to bootloader\n")) << o.out;
  EXPECT_TRUE(o.out.contains("\nWriting block 1/98 (1%)\n")) << o.out;
  EXPECT_TRUE(o.out.contains("\nWriting block 10/98 (10%)\n")) << o.out;
  EXPECT_TRUE(o.out.contains("\nWriting block 98/98 (100%)\nVerifying flash...\n✓ Verified flash - MD5 " +
                             esp32::md5Hex(data) + "\nFinishing flash operation...\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("Resetting ESP32...\n✓ Reset ESP32 - upload complete!\n")) << o.out;
  std::size_t progressLines = 0;
  for (std::size_t at = 0; (at = o.out.find("Writing block", at)) != std::string::npos; ++at) ++progressLines;
  EXPECT_EQ(progressLines, 11u);  // the first block, then one line per 10%
  EXPECT_EQ(o.err, "");
}

TEST(FlashProgram, FailedUploadAndBadArguments) {
  TempDir dir;
  auto [file, data] = dir.Firmware(10'000);
  devsim::Options opt;
  opt.faults.failBlock = 1;
  opt.faults.error = 0x07;
  auto sim = devsim::Simulator::Start(opt);
  ASSERT_TRUE(sim);
  auto failed = run(dir, {QUENNICK_FLASH_BIN, (*sim)->PortPath(), file});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "✗ Error: failed to write block 1: command failed: status=0x01, error=0x07\n");
  EXPECT_FALSE(failed.out.contains("upload complete"));

  // A block corrupted on the line passes its checksum; the device's MD5 catches it.
  devsim::Options corrupting;
  corrupting.faults.corruptBlock = 7;
  auto sim2 = devsim::Simulator::Start(corrupting);
  ASSERT_TRUE(sim2);
  auto corrupted = run(dir, {QUENNICK_FLASH_BIN, (*sim2)->PortPath(), file});
  EXPECT_EQ(corrupted.status, 1);
  EXPECT_TRUE(corrupted.err.starts_with("✗ Error: failed to verify flash: device MD5 ")) << corrupted.err;
  EXPECT_TRUE(corrupted.err.ends_with(" does not match file MD5 " + esp32::md5Hex(data) + "\n")) << corrupted.err;
  EXPECT_TRUE(corrupted.out.ends_with("Verifying flash...\n")) << corrupted.out;

  auto noPort = run(dir, {QUENNICK_FLASH_BIN, dir.File("no-such-port"), file});
  EXPECT_EQ(noPort.status, 1);
  EXPECT_EQ(noPort.out, "");
  EXPECT_EQ(noPort.err, "✗ Error: failed to open serial port: no such file or directory\n");

  for (std::vector<std::string> args : {std::vector<std::string>{QUENNICK_FLASH_BIN},
                                        std::vector<std::string>{QUENNICK_FLASH_BIN, "/dev/ttyUSB0"},
                                        std::vector<std::string>{QUENNICK_FLASH_BIN, "a", "b", "c"}}) {
    auto bad = run(dir, args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "usage: quennick-flash PORT FILE\n");
  }
}

// The simulator as a background program: first line its path, a link on request, and on SIGTERM the
// flash image written and exit status 0.
TEST(DevsimProgram, ServesALinkAndWritesTheImageOnSigterm) {
  TempDir dir;
  auto [file, data] = dir.Firmware(30'000, 5);
  const auto link = dir.File("ttyUSB9"), image = dir.File("image.bin");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  std::vector<std::string> args = {QUENNICK_DEVSIM_BIN, "--link", link, "--image-out", image, "--noise"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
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
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  const std::string img = slurp(image);
  ASSERT_EQ(img.size(), 4u * 1024 * 1024);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(img.data()) + 0x10000));
}

TEST(DevsimProgram, RejectsBadArguments) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--bogus"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--fail-block"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--stop-at", "NOPE"},
                                        std::vector<std::string>{QUENNICK_DEVSIM_BIN, "--error", "0x100"}}) {
    auto o = run(dir, args);
    EXPECT_EQ(o.status, 2) << args[1];
    EXPECT_TRUE(o.err.contains("usage: quennick-devsim")) << o.err;
  }
  auto help = run(dir, {QUENNICK_DEVSIM_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("--hangup-at-block N")) << help.out;
  EXPECT_TRUE(help.out.contains("--corrupt-block N")) << help.out;
}

}  // namespace
}  // namespace quennick::e2e
