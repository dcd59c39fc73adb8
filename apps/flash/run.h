#pragma once
// Flashing every port at once: each port's upload on a thread of its own, one port's failure never
// stopping the others; the main thread follows them and feeds the view. Ctrl-C (and a polite kill)
// are taken by a thread of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "args.h"
#include "esp32/cancel.h"
#include "esp32/uploader.h"
#include "firmware/firmware.h"
#include "flashing/job.h"
#include "port_job.h"
#include "run_view.h"
#include "signals.h"
#include "summary.h"

namespace quennick::flash {

class PortRun {
 public:
  // Takes the signals from here on; nothing is opened yet.
  PortRun(const Args& args, firmware::FirmwarePtr firmware, RunView& view);

  // Flashes every port; returns once each has ended, or at a second Ctrl-C. An abandoned run's
  // threads go on winding down: this object must then outlive them (the caller leaves with _Exit).
  RunEnd Run();

  // Called on the main thread as each port ends, with its job and how it ended (the records keep it).
  void OnPortEnd(std::function<void(const flashing::Job&, const flashing::JobEnd&)> f) { onPortEnd_ = std::move(f); }

 private:
  void upload(PortJob& p);
  void follow();
  std::vector<PortJob*> waitForNews();

  const Args& args_;
  const firmware::FirmwarePtr firmware_;
  RunView& view_;
  Hub hub_;
  std::size_t finished_ = 0;
  bool abandon_ = false;  // a second Ctrl-C: no more waiting for the uploads
  esp32::Cancel cancel_;
  SignalWatcher watcher_;
  esp32::UploadOptions options_;  // with the image compressed once, before any port
  TimePoint started_{};
  std::vector<std::unique_ptr<PortJob>> ports_;
  std::function<void(const flashing::Job&, const flashing::JobEnd&)> onPortEnd_;
  std::uint64_t seenNews_ = 0;
  std::size_t seenFinished_ = 0;
};

}  // namespace quennick::flash
