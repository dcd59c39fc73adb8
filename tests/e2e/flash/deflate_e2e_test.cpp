// Compressed writes against the simulator: the ROM's checks of FLASH_DEFL_BEGIN and FLASH_DEFL_DATA,
// and the upload driver's compressed write landing bit-exact.
#include <zlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "devsim.h"
#include "e2e_support.h"
#include "esp32/command.h"
#include "esp32/compressed_write.h"
#include "esp32/connection.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"

namespace quennick::e2e {
namespace {

using namespace std::chrono_literals;

// `data` deflated with zlib's framing (windowBits 15), none (-15: raw deflate) or gzip's (31).
Bytes deflated(const Bytes& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Client : RomClient {
  Client() : RomClient(false) {}

  std::string begin(std::uint32_t size, std::uint32_t packets, std::uint32_t offset) {
    return run(esp32::ESP_FLASH_DEFL_BEGIN, esp32::flashDeflBeginPayload(size, packets, offset));
  }
  std::string packet(std::span<const std::uint8_t> piece, std::uint32_t seq, std::optional<std::uint8_t> chk = {}) {
    return run(esp32::ESP_FLASH_DEFL_DATA, esp32::flashDeflDataPayload(piece, seq),
               chk.value_or(esp32::checksum(piece)));
  }
  // Every 1 KB piece of `stream`; the first answer that is not "ok", or "ok".
  std::string send(const Bytes& stream) {
    for (std::size_t at = 0, seq = 0; at < stream.size(); at += 1024, ++seq) {
      const auto piece = std::span(stream).subspan(at, std::min<std::size_t>(1024, stream.size() - at));
      if (auto r = packet(piece, static_cast<std::uint32_t>(seq)); r != "ok") return r;
    }
    return "ok";
  }
  Bytes flash(std::size_t at, std::size_t n) const {
    const auto f = sim->Flash();
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
};

TEST(Devsim, CompressedWriteChecks) {
  Client c;
  const std::string invalid = "command failed: status=0x01, error=0x05";
  const std::string deflateError = "command failed: status=0x01, error=0x0b";
  Bytes image(10'000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251 ^ (i >> 7));
  const Bytes stream = deflated(image, 15);
  const auto packets = static_cast<std::uint32_t>((stream.size() + 1023) / 1024);

  EXPECT_EQ(c.packet(std::span(stream).first(16), 0), "command failed: status=0x01, error=0x06");  // no begin yet
  EXPECT_EQ(c.begin(4096, 1, 0x3FF000 + 0x2000), invalid);                                         // beyond the chip

  // Raw deflate and gzip are no zlib stream.
  for (int bits : {-15, 31}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(c.begin(10'000, packets, 0x40000), "ok");
    EXPECT_EQ(c.send(deflated(image, bits)), deflateError);
  }

  // A piece with a wrong checksum or out of sequence is refused before it is inflated.
  ASSERT_EQ(c.begin(10'000, packets, 0x40000), "ok");
  const auto first = std::span(stream).first(std::min<std::size_t>(1024, stream.size()));
  EXPECT_EQ(c.packet(first, 0, esp32::checksum(first) ^ 1), "command failed: status=0x01, error=0x07");
  EXPECT_EQ(c.packet(first, 1), invalid);
  // The good stream, its last packet padded past the stream's end: the bytes land, nothing after.
  Bytes padded = stream;
  padded.resize(std::size_t{packets} * 1024, 0xFF);
  EXPECT_EQ(c.send(padded), "ok");
  EXPECT_EQ(c.flash(0x40000, image.size()), image);
  EXPECT_EQ(c.packet(first, packets), invalid);  // past the announced packet count

  // A stream that inflates past the region begun holds nothing beyond it: 10,000 bytes into 4 KB.
  ASSERT_EQ(c.begin(4096, packets, 0x50000), "ok");
  EXPECT_EQ(c.send(stream), "command failed: status=0x01, error=0x06");
  EXPECT_EQ(c.flash(0x50000, 4096), Bytes(image.begin(), image.begin() + 4096));
  EXPECT_EQ(c.flash(0x51000, 8192), Bytes(8192, 0xFF));

  const auto stats = c.sim->GetStats();
  EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_DEFL_BEGIN], 5);
  EXPECT_EQ(stats.garbledFrames, 0);
}

// The driver's compressed write against the simulator: bit-exact, with only the compressed
// opcodes on the line and progress by packets; the device inflated exactly the image.
TEST(FlashE2E, CompressedUploadLandsBitExact) {
  TempDir dir;
  test_support::ImageSpec spec;
  spec.likeFirmware = true;
  auto [file, data] = dir.Firmware(1'000'000, 3, spec);
  auto sim = devsim::Simulator::Start({});
  ASSERT_TRUE(sim);
  UploadHooks hooks;
  hooks.compress = true;
  auto run = Upload((*sim)->PortPath(), file, 1, hooks);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_TRUE(Holds(**sim, data));

  const auto stats = (*sim)->GetStats();
  EXPECT_EQ(stats.blocksWritten, 0);
  EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_BEGIN], 0);
  EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_DATA], 0);
  EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_END], 0);
  EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_DEFL_END], 0);
  EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_DEFL_BEGIN], 1);
  EXPECT_EQ(stats.inflatedBytes, data.size());
  EXPECT_EQ(stats.resets, 1);
  EXPECT_EQ(stats.md5s, 1);
  EXPECT_EQ(run.Progresses(), stats.packetsWritten);
  EXPECT_LT(stats.packetsWritten, 977 * 65 / 100);
  EXPECT_EQ(run.Statuses().end()[-3], "✓ Reset ESP32 - upload complete!");
  EXPECT_EQ(run.Statuses().back(), "✓ Receiver started quennick-receiver 1.0.0");
}

// quennick-flash compresses by default and says so on the wire; every fault of the compressed write
// ends in its exact error, or in a plain write that the device's MD5 proves, said in the summary.
TEST(FlashProgram, CompressedWriteFaultsEndInAnErrorOrAProvenPlainWrite) {
  struct Case {
    const char* name;
    std::function<void(devsim::Faults&)> fault;
    std::vector<std::string> options;
    std::string plainAfter;  // the compressed write's error when a plain write followed it
    std::string error;       // the port's error; empty: flashed
  };
  const std::string refusedAt = "failed to write compressed block ";
  const Case cases[] = {
      {"compressed", [](devsim::Faults&) {}, {}, "", ""},
      {"--no-compress", [](devsim::Faults&) {}, {"--no-compress"}, "", ""},
      {"not a zlib stream to the device",
       [](devsim::Faults& f) {
         f.failCommand = devsim::OP_FLASH_DEFL_DATA;
         f.error = devsim::ERR_DEFLATE;
       },
       {},
       refusedAt + "0: command failed: status=0x01, error=0x0b",
       ""},
      {"begin refused",
       [](devsim::Faults& f) {
         f.failCommand = devsim::OP_FLASH_DEFL_BEGIN;
         f.error = devsim::ERR_INVALID_MESSAGE;
       },
       {},
       "flash begin failed: command failed: status=0x01, error=0x05",
       ""},
      {"a packet corrupted past its checksum, and the block after it too",
       [](devsim::Faults& f) { f.corruptBlock = 3; },
       {},
       "*",
       "failed to verify flash: device MD5 "},
      {"no answer at a packet",
       [](devsim::Faults& f) { f.stopAtBlock = 2; },
       {},
       "",
       refusedAt + "2: failed to read response: timeout reading response (no data received)"},
      {"hang-up at a packet", [](devsim::Faults& f) { f.hangupAtBlock = 2; }, {}, "", refusedAt + "2: "},
  };
  TempDir dir;
  test_support::ImageSpec spec;
  spec.likeFirmware = true;
  auto [file, data] = dir.Firmware(MinImage, 5, spec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Options opt;
    c.fault(opt.faults);
    Sims sims;
    auto s = devsim::Simulator::Start(opt);
    ASSERT_TRUE(s);
    sims.push_back(std::move(*s));
    auto options = c.options;
    options.push_back("--no-records");
    auto o = RunProgram(dir, FlashArgs(sims, file, options));
    const auto summary = SummaryOf(o.out, sims[0]->PortPath());
    const auto stats = sims[0]->GetStats();
    const bool plainWrite = stats.opcodes[devsim::OP_FLASH_DEFL_BEGIN] == 0 || !c.plainAfter.empty();
    EXPECT_EQ(stats.opcodes[0x02] > 0, plainWrite) << o.out;
    EXPECT_LE(stats.opcodes[0x02], 1);
    if (c.options.empty()) {
      EXPECT_EQ(stats.opcodes[devsim::OP_FLASH_DEFL_BEGIN], 1);
    } else {
      for (int op : {0x10, 0x11, 0x12}) EXPECT_EQ(stats.opcodes[op], 0) << op;
    }
    const auto note = o.out.find("  plain write after a compressed one failed: ");
    EXPECT_EQ(note != std::string::npos, !c.plainAfter.empty()) << o.out;
    if (!c.plainAfter.empty() && c.plainAfter != "*") {
      EXPECT_TRUE(o.out.contains("  plain write after a compressed one failed: " + c.plainAfter + "\n")) << o.out;
    }
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      EXPECT_TRUE(summary.contains("  flashed  ")) << o.out;
      EXPECT_TRUE(Holds(*sims[0], data));
      EXPECT_EQ(stats.md5s, 1);  // the one after the write that landed
    } else {
      EXPECT_EQ(o.status, 1) << o.out << o.err;
      EXPECT_TRUE(summary.contains("  failed  ")) << o.out;
      EXPECT_TRUE(o.err.contains(": " + c.error) || o.err.contains("✗ Error: " + c.error)) << o.err;
    }
  }
}

// quennick-flash compresses the image once for the whole run, before it opens any port, and says so
// while it does (a line of its own, or each port's live line on a terminal); every port then writes
// that one stream. An image that does not compress is said to be written plain.
TEST(FlashProgram, TheImageIsCompressedOnceBeforeAnyPortIsOpened) {
  TempDir dir;
  test_support::ImageSpec spec;
  spec.likeFirmware = true;
  auto [file, data] = dir.Firmware(MinImage, 12, spec);
  const auto plan = esp32::planCompressedWrite(data);
  ASSERT_TRUE(plan && plan->Worthwhile());
  auto sims = Sims{};
  for (int i = 0; i < 2; ++i) {
    auto s = devsim::Simulator::Start({});
    ASSERT_TRUE(s);
    sims.push_back(std::move(*s));
  }
  const std::string said = "Compressing firmware...\n✓ Compressed firmware - " + std::to_string(MinImage) +
                           " bytes to " + std::to_string(plan->stream.size()) + "\n";
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--no-records"}));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with(said + sims[0]->PortPath() + ": ") ||
              o.out.starts_with(said + sims[1]->PortPath() + ": "))
      << o.out;
  std::size_t compressing = 0;
  for (const auto& l : Lines(o.out))
    compressing += l.contains("Compressing firmware...") || l.contains("✓ Compressed firmware");
  EXPECT_EQ(compressing, 2u) << o.out;  // once for the run, none for a port
  for (const auto& sim : sims) {
    const auto stats = sim->GetStats();
    EXPECT_TRUE(Holds(*sim, data));
    EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_DEFL_BEGIN], 1);
    EXPECT_EQ(stats.opcodes[esp32::ESP_FLASH_BEGIN], 0);
    EXPECT_EQ(stats.packetsWritten, static_cast<int>(plan->Packets()));
  }
  EXPECT_TRUE(o.out.contains(sims[0]->PortPath() + ": Writing compressed block 1/" + std::to_string(plan->Packets()) +
                             " (0%)\n"))
      << o.out;

  // On a terminal, each port's live line shows the step from the first drawing on.
  OnTerminal t(FlashArgs(sims, file, {"--no-records"}), 120, 24);
  ASSERT_GE(t.pid, 0);
  const auto [screen, status] = t.Finish();
  ASSERT_EQ(status, 0) << screen;
  const auto first = Lines(screen.substr(0, screen.find("\x1b[2A")));
  ASSERT_GE(first.size(), 2u) << screen;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(first[first.size() - 2 + i].contains(sims[i]->PortPath() + " ")) << screen;
    EXPECT_TRUE(first[first.size() - 2 + i].ends_with("  Compressing firmware...\r")) << screen;
  }
  // (Whether a drawing falls mid-write is the machine's timing: the step's own words are held by the
  // plain output above.)

  // Random bytes do not compress: said, and written plain.
  auto [noise, noiseData] = dir.Firmware(MinImage, 13);
  const auto noisePlan = esp32::planCompressedWrite(noiseData);
  ASSERT_TRUE(noisePlan && !noisePlan->Worthwhile());
  auto p = RunProgram(dir, FlashArgs(sims, noise, {"--no-records"}));
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(p.out.starts_with("Compressing firmware...\n✓ Compressed firmware - " + std::to_string(MinImage) +
                                " bytes to " + std::to_string(noisePlan->stream.size()) +
                                ", no fewer blocks: written plain\n"))
      << p.out;
  EXPECT_TRUE(p.out.contains(sims[1]->PortPath() + ": Writing block 1/820 (0%)\n")) << p.out;
  for (const auto& sim : sims) EXPECT_EQ(sim->GetStats().opcodes[esp32::ESP_FLASH_DEFL_BEGIN], 2);
}

// --json gives the bytes on the wire beside the firmware's: the compressed stream is the smaller.
TEST(FlashProgram, JsonGivesWireBytesBesideBytes) {
  TempDir dir;
  test_support::ImageSpec spec;
  spec.likeFirmware = true;
  auto [file, data] = dir.Firmware(MinImage, 6, spec);
  Sims sims;
  auto s = devsim::Simulator::Start({});
  ASSERT_TRUE(s);
  sims.push_back(std::move(*s));
  auto o = RunProgram(dir, FlashArgs(sims, file, {"--json", "--no-records"}));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["bytes"], MinImage);
  EXPECT_GT(j["wire_bytes"].get<long long>(), 0);
  EXPECT_LT(j["wire_bytes"].get<long long>(), static_cast<long long>(MinImage) * 65 / 100);
  EXPECT_TRUE(j["plain_after_compressed"].is_null());
  EXPECT_TRUE(Holds(*sims[0], data));
}

}  // namespace
}  // namespace quennick::e2e
