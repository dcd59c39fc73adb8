#pragma once
// Flashing every port at once: each port's upload on a thread of its own, one port's failure never
// stopping the others; the main thread follows them and feeds the view. Ctrl-C (and a polite kill)
// are taken by a thread of their own.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "esp32/cancel.h"
#include "firmware/firmware.h"
#include "core/redraw.h"
#include "esp32/uploader.h"
#include "flashing/job.h"
#include "signals.h"
#include "summary.h"
#include "view.h"

namespace quennick::flash {

// The options every port's job of a run shares, from the arguments: the speed, --force, --compress,
// the start listened to.
esp32::UploadOptions JobOptions(const Args& args);

// The report of a job that has ended: ok, what it wrote, the start heard, and the error and its advice
// (ending in `again`) when it failed.
void ReportUpload(PortReport& r, const flashing::JobEnd& end, const std::string& again);

// One port's job: the worker thread writes `done`, `mac` and `end` under the run's lock; the main
// thread alone touches `report`.
struct Worker {
  PortReport report;
  flashing::Job job;
  core::UploadChannel chan = core::NewUploadChannel();
  bool done = false;
  std::string mac;
  flashing::JobEnd end;
  std::thread thread;
};

class PortRun {
 public:
  // Takes the signals from here on; nothing is opened yet.
  PortRun(const Args& args, firmware::FirmwarePtr firmware, View& view);

  // Flashes every port; returns once each has ended, or at a second Ctrl-C. An abandoned run's
  // threads go on winding down: this object must then outlive them (the caller leaves with _Exit).
  RunEnd Run();

  // Called on the main thread as each port ends, with its job and how it ended (the records keep it).
  void OnPortEnd(std::function<void(const flashing::Job&, const flashing::JobEnd&)> f) { onPortEnd_ = std::move(f); }

 private:
  void makeWorkers();
  void compressOnce();
  void upload(Worker& w);
  void follow();
  std::vector<Worker*> waitForNews();
  void finish(Worker& w, TimePoint now);
  void poke();

  const Args& args_;
  const firmware::FirmwarePtr firmware_;
  View& view_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::uint64_t signals_ = 0;
  std::size_t finished_ = 0;
  bool abandon_ = false;  // a second Ctrl-C: no more waiting for the uploads
  esp32::Cancel cancel_;
  SignalWatcher watcher_;
  core::Window window_;
  esp32::UploadOptions options_;
  std::shared_ptr<const esp32::DeflPlan> deflPlan_;  // the image compressed once, before any port
  TimePoint started_{};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::function<void(const flashing::Job&, const flashing::JobEnd&)> onPortEnd_;
  std::uint64_t seenSignals_ = 0;
  std::size_t seenFinished_ = 0;
};

}  // namespace quennick::flash
