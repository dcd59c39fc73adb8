#pragma once
// A stand-in for the upload driver: each call plays the next script (its messages, each followed by a
// request for a frame, as the real driver does), may hold until the test releases it, and returns
// the script's result. The test pumps frames until what it waits for shows, against a deadline.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "core/error.h"
#include "core/redraw.h"
#include "core/upload_message.h"
#include "pages/upload.h"

namespace quennick::testing {

inline core::UploadMessage Status(std::string text) {
  core::UploadMessage m;
  m.Type = core::MsgStatus;
  m.Status = std::move(text);
  return m;
}

inline core::UploadMessage Progress(std::int64_t progress, std::int64_t total) {
  core::UploadMessage m;
  m.Type = core::MsgProgress;
  m.Progress = progress;
  m.Total = total;
  return m;
}

struct Script {
  std::vector<core::UploadMessage> messages;
  core::Status result;
  bool hold = false;        // after the messages, wait for Release() before returning
  app::AttemptFacts facts;  // what the attempt learnt, beside the port and file the page names
};

class ScriptedDriver : public std::enable_shared_from_this<ScriptedDriver> {
 public:
  struct Call {
    std::string port, file;
    int attempt = 0;
    const core::Window* window = nullptr;
  };

  static std::shared_ptr<ScriptedDriver> Make() { return std::shared_ptr<ScriptedDriver>(new ScriptedDriver()); }

  // Scripts are played by successive calls, in the order given.
  void Add(Script s) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(s));
  }
  // Lets the oldest call that holds (or will hold) return.
  void Release() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }
  // Lets every call return, now and later (the end of a test).
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    releases_ = 1 << 30;
    cv_.notify_all();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }

  // The function to put into the page.
  pages::UploadDriver Driver() {
    auto self = shared_from_this();
    return [self](const std::string& port, const std::string& file, core::UploadChannel chan, int attempt,
                  const core::Window* window,
                  app::AttemptFacts& facts) { return self->Run(port, file, std::move(chan), attempt, window, facts); };
  }

 private:
  ScriptedDriver() = default;

  core::Status Run(const std::string& port, const std::string& file, core::UploadChannel chan, int attempt,
                   const core::Window* window, app::AttemptFacts& facts) {
    Script s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({port, file, attempt, window});
      if (!scripts_.empty()) {
        s = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    for (auto& m : s.messages) {
      chan->Send(std::move(m));
      if (window) window->Invalidate();
    }
    std::unique_lock lock(mu_);
    if (s.hold) {
      const int hold = ++holds_;
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return releases_ >= hold; });
    }
    ++returned_;
    s.facts.port = facts.port;
    s.facts.file = facts.file;
    facts = std::move(s.facts);
    return s.result;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::vector<Call> calls_;
  int holds_ = 0;
  int releases_ = 0;
  int returned_ = 0;
};

// The window's request for a frame: counted, and waited for by the frame pump.
class CountingWindow {
 public:
  CountingWindow() {
    window.invalidate = [this] {
      std::lock_guard lock(mu_);
      ++requests_;
      cv_.notify_all();
    };
  }
  CountingWindow(const CountingWindow&) = delete;

  std::uint64_t Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits a little for a request newer than `seen` (a frame loop waiting for its next event).
  void WaitBeyond(std::uint64_t seen, std::chrono::milliseconds upTo) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, upTo, [&] { return requests_ > seen; });
  }

  core::Window window;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t requests_ = 0;
};

}  // namespace quennick::testing
