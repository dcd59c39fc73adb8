// The soak with faults in the suite: a short run over four receivers, and one receiver's chaos
// seed replayed upload by upload, so the faults the soak once met are met again in every run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "as_nobody.h"

#include "devsim.h"
#include "esp32/cancel.h"
#include "esp32/uploader.h"
#include "firmware_image.h"
#include "flashing/job.h"
#include "soak.h"

namespace quennick::soak {
namespace {

// Forty uploads as quennick-flash makes them, about one in four meeting a fault: every result right,
// and nothing left behind: the descriptors and threads between uploads are those after the first.
TEST(Soak, FortyUploadsWithFaultsOverFourReceivers) {
  Options opt;
  opt.uploads = 40;
  opt.seed = 7;
  opt.checkpoints = {1, 10, 40};
  const auto r = soak::Run(opt);
  SCOPED_TRACE(Format(opt, r));
  EXPECT_TRUE(r.wrong.empty());
  EXPECT_EQ(r.uploads, 40);
  EXPECT_EQ(r.successes + r.failures, 40);
  EXPECT_GE(r.failures, 5);  // this seed's faults: corrupted blocks and MD5, ROM errors, silences, hang-ups
  EXPECT_GE(r.recoveries, 1);
  ASSERT_EQ(r.figures.size(), 4u);  // before the first upload, then at each checkpoint
  const auto& first = r.figures[1];
  for (const auto& f : r.figures) {
    SCOPED_TRACE(f.uploads);
    if (f.uploads == 0) continue;
    EXPECT_EQ(f.fds - f.holders, first.fds - first.holders);
    EXPECT_EQ(f.threads, first.threads);
  }
}

// A line another program held: once it lets go, an ordinary user's program opens it (exclusive mode
// does not outlive the holder).
TEST(Soak, AHeldLineIsFreeForEveryoneOnceItsHolderLetsGo) {
  devsim::Options so;
  so.chaos.on = true;
  so.chaos.rate = 1.0;
  so.chaos.seed = 1;  // its first session: the line held
  so.chaos.holdFor = std::chrono::milliseconds(200);
  auto sim = devsim::Simulator::Start(so);
  ASSERT_TRUE(sim) << sim.error().Text();
  ASSERT_EQ((*sim)->AwaitSession(-1, std::chrono::seconds(10)), 0);
  ASSERT_EQ((*sim)->ChaosOf(0).kind, devsim::ChaosKind::Held);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*sim)->Holding() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE((*sim)->Holding());
  const std::string pty = (*sim)->PtyPath();
  ASSERT_EQ(::chmod(pty.c_str(), 0666), 0);  // the terminal's own permissions aside
  const auto child = test_support::RunAsNobody([&] {
    const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    return std::string("opened");
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  EXPECT_EQ(child.output, "opened");
  (*sim)->Stop();
}

struct Replayed {
  std::string fault;  // the session's fault, described
  std::string error;  // the start of the attempt's error; empty: the attempt flashed the image
};
constexpr double REPLAY_RATE = 0.8;
constexpr std::uint64_t REPLAY_SEED = 255;
const Replayed REPLAY[] = {
    {"ROM error 0x0A at READ_REG", "failed to identify chip: command failed: status=0x01, error=0x0a"},
    {"vanished at SPI_FLASH_MD5, back under the same name",
     "failed to verify flash: failed to read response: Port has been closed"},
    {"block 77 corrupted past its checksum", "failed to verify flash: device MD5 4c338a59"},
    {"vanished at SPI_ATTACH, back under the same name",
     "failed to configure SPI flash: failed to attach SPI flash: failed to read response: Port has been closed"},
    {"22 bytes of garbage before the answer to READ_REG", ""},
    {"block 183 corrupted past its checksum", "failed to verify flash: device MD5 ae53a5cc"},
    {"corrupted MD5 answer", "failed to verify flash: device MD5 08ecda76"},
    {"silence from SYNC",
     "failed to connect to bootloader: failed to connect after 7 attempts: failed to read response: timeout"},
    {"hang-up at block 515", "failed to write block 515: failed to read response: Port has been closed"},
    {"ROM error 0x08 at FLASH_BEGIN", "flash begin failed: command failed: status=0x01, error=0x08"},
    {"16 bytes of garbage before the answer to SPI_FLASH_MD5", ""},
};

// One receiver's seed, replayed: its first sessions meet, in turn, every fault but a held port (which
// depends on the lock the serial layer takes). Each attempt ends as it did when the soak met it: the
// failures naming their step, the others with the image in flash. The flash's digests in the
// errors are this image's, so a change to the image generator shows here too.
TEST(Soak, ReplayOfOneReceiversSeed) {
  const auto dir = std::filesystem::temp_directory_path() / ("quennick-replay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test_support::ImageSpec spec;
  spec.size = 838'860;
  const auto image = test_support::MakeFirmwareImage(spec);
  const auto file = (dir / "firmware.bin").string();
  ASSERT_TRUE(test_support::WriteFirmwareImage(file, spec));

  devsim::Options so;
  so.linkPath = (dir / "ttyUSB0").string();
  so.chaos.on = true;
  so.chaos.rate = REPLAY_RATE;
  so.chaos.seed = REPLAY_SEED;
  auto sim = devsim::Simulator::Start(so);
  ASSERT_TRUE(sim) << sim.error().Text();

  esp32::Cancel cancel;  // never triggered: the job's port and clock, as quennick-flash's
  int session = -1;
  for (const auto& expected : REPLAY) {
    session = (*sim)->AwaitSession(session, std::chrono::seconds(60));
    ASSERT_GE(session, 0);
    SCOPED_TRACE("session " + std::to_string(session));
    auto chan = core::NewUploadChannel();
    core::Window window{[&] {
      while (chan->TryReceive()) {
      }
    }};
    const flashing::Job job{.port = so.linkPath, .firmware = esp32::ReadAtUpload(file)};
    const auto r = flashing::Run(job, chan, &window, cancel).outcome.result;
    EXPECT_EQ((*sim)->ChaosOf(session).Describe(), expected.fault);  // its block known once the erase was asked
    if (expected.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_TRUE((*sim)->Holds(esp32::FLASH_OFFSET, image));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(expected.error)) << r.error().Text();
    }
  }
  (*sim)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quennick::soak
