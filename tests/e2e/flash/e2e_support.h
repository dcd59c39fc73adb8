#pragma once
// Shared by the end-to-end tests: firmware files in a temporary folder, and an upload run on a worker
// thread the way the upload page runs it, with every message time-stamped as it arrives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/upload_message.h"
#include "core/window.h"
#include "esp32/uploader.h"

namespace quennick::e2e {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (auto& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    path_ = std::filesystem::temp_directory_path() / ("quennick-e2e-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Random bytes, C0 and DB among them, so that framing is exercised.
  std::pair<std::string, Bytes> Firmware(std::size_t size, unsigned seed = 1) const {
    Bytes data(size);
    std::mt19937 rng(seed);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto path = File("firmware.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return {path, data};
  }

 private:
  std::filesystem::path path_;
};

struct Received {
  core::UploadMessage msg;
  Clock::time_point at;
};

// Runs UploadSingleFile on a worker; the test thread takes the messages as the frame loop would.
struct UploadRun {
  core::Status result;
  std::vector<Received> messages;
  int redraws = 0;

  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& r : messages)
      if (r.msg.Type == core::MsgStatus) out.push_back(r.msg.Status);
    return out;
  }
  int Progresses() const {
    int n = 0;
    for (const auto& r : messages) n += r.msg.Type == core::MsgProgress;
    return n;
  }
  Clock::time_point TimeOf(const std::string& status) const {
    for (const auto& r : messages)
      if (r.msg.Status == status) return r.at;
    return {};
  }
};

inline UploadRun Upload(const std::string& port, const std::string& file, int attempt = 1) {
  UploadRun run;
  auto chan = core::NewUploadChannel();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::uint64_t signals = 0;
  core::Window window{[&] {
    {
      std::lock_guard lock(mu);
      ++signals;
    }
    cv.notify_one();
  }};
  std::thread worker([&] {
    auto r = esp32::UploadSingleFile(port, file, chan, attempt, &window);
    std::lock_guard lock(mu);
    run.result = std::move(r);
    done = true;
    cv.notify_one();
  });
  std::uint64_t seen = 0;
  for (;;) {
    bool finished;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return signals != seen || done; });
      seen = signals;
      finished = done;
    }
    while (auto m = chan->TryReceive()) run.messages.push_back({std::move(*m), Clock::now()});
    if (finished) break;
  }
  worker.join();
  while (auto m = chan->TryReceive()) run.messages.push_back({std::move(*m), Clock::now()});
  {
    std::lock_guard lock(mu);
    run.redraws = static_cast<int>(signals);
  }
  return run;
}

}  // namespace quennick::e2e
