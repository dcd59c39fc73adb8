#pragma once
// A port being flashed, by a normal run and by a station alike: its report, its job and the channel
// its upload reports on, the thread it runs on. The port's thread hands the MAC learnt and the end
// over under the hub's lock; the main thread drains the messages into the report and finishes it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "args.h"
#include "core/redraw.h"
#include "core/upload_message.h"
#include "esp32/cancel.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "flashing/job.h"
#include "report.h"
#include "view.h"

namespace quennick::flash {

// The options every port's job shares, from the arguments: the speed, --force, --skip-same,
// --compress, the start listened to.
esp32::UploadOptions JobOptions(const Args& args);

// The image compressed once for every port, before any is opened; nothing unless `compress`. `say`
// is given the step, then what came of it. Bytes that cannot be compressed here give nothing: each
// upload then says why.
std::shared_ptr<const esp32::DeflPlan> CompressOnce(const firmware::Firmware& fw, bool compress,
                                                    const std::function<void(const std::string&)>& say);

// The report of a job that has ended: ok, what it wrote, the start heard, and the error and its advice
// (ending in `again`) when it failed.
void ReportUpload(PortReport& r, const flashing::JobEnd& end, const std::string& again);

// What the ports' threads and the main thread share: one lock, and the news the main thread waits
// for (a MAC learnt, an upload ended, a redraw asked for), counted.
struct Hub {
  std::mutex mu;
  std::condition_variable wake;
  std::uint64_t news = 0;
  // The request for a redraw the uploads make: news too.
  core::Window window{[this] { Poke(); }};

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  // One more piece of news, and the main thread woken; taken without holding `mu`.
  void Poke();
};

class PortJob {
 public:
  // A port about to be flashed with `firmware` (any image the size limits take with `anyImage`: --force),
  // its live line showing `step` until the upload's first.
  PortJob(const std::string& port, const firmware::FirmwarePtr& firmware, std::string step, bool anyImage);

  // On the port's own thread: the job run with `options`, the MAC handed over as soon as it is learnt.
  // Returns the end, for the caller to hand over (`done`, `end`) under the hub's lock.
  flashing::JobEnd Upload(Hub& hub, esp32::UploadOptions options, esp32::Cancel& cancel);

  // Main thread, under the hub's lock: the MAC learnt, into the report.
  void TakeMac(View& view);
  // Main thread: the upload's messages, through the view into the report.
  void Drain(View& view, TimePoint now);
  // Main thread, under the hub's lock: the end into the report; interrupted, with the MAC known so far,
  // when it was given up still winding down (its time counted from `since`). `again` ends the advice.
  void Finish(TimePoint since, TimePoint now, const std::string& again);

  PortReport report;  // the main thread's alone
  flashing::Job job;
  core::UploadChannel chan = core::NewUploadChannel();
  std::thread thread;
  // Written by the port's thread under the hub's lock.
  bool done = false;
  std::string mac;
  flashing::JobEnd end;
};

}  // namespace quennick::flash
