/*
 * Runs one port's upload and turns its end into the port's report. JobOptions and CompressOnce
 * prepare what the ports share, Upload runs on the port's own thread, and TakeMac, Drain and
 * Finish move its results into the report on the main thread. The hub's lock guards the learnt MAC
 * and the end, and its counter tells the main thread that something came.
 */
#include "port_job.h"

#include "esp32/advice.h"
#include "esp32/compressed_write.h"

namespace quennick::flash {

esp32::UploadOptions JobOptions(const Args& args) {
  esp32::UploadOptions o;
  o.baud = args.baud;
  o.skipSame = args.skipSame;
  o.compress = args.compress;
  o.startWindow = args.startWait;
  o.expectStart = args.expectStart;
  o.beforeWindow = args.beforeWait;
  return o;
}

std::shared_ptr<const esp32::DeflPlan> CompressOnce(const firmware::Firmware& fw, bool compress,
                                                    const std::function<void(const std::string&)>& say) {
  if (!compress) return nullptr;
  say(esp32::COMPRESSING_TEXT);
  auto plan = esp32::planCompressedWriteOf(fw);
  if (plan) say(esp32::compressedText(*plan));
  return plan;
}

void ReportUpload(PortReport& r, const flashing::JobEnd& end, const std::string& again) {
  const esp32::UploadOutcome& o = end.outcome;
  r.ok = end.Ok();
  r.unchanged = r.ok && o.unchanged;
  r.interrupted = !r.ok && end.cancelled;
  if (r.ok) r.md5 = o.verifiedMd5;
  // An outcome without a MAC leaves the one Finish has already put in the report.
  if (!o.mac.empty()) r.mac = o.mac;
  r.wireBytes = static_cast<std::int64_t>(o.wireBytes);
  r.compressed = o.compressed;
  if (o.plainAfter) r.plainAfter = o.plainAfter->Text();
  r.seconds = end.seconds;
  r.listened = o.start.listened;
  r.startVerdict = esp32::startVerdictWord(o.start);
  if (o.start.Started()) {
    r.startedProject = o.start.project;
    r.startedVersion = o.start.version;
  }
  if (o.before.Started()) {
    r.beforeProject = o.before.project;
    r.beforeVersion = o.before.version;
    if (const auto build = o.before.Build(); !build.empty()) r.beforeBuild = build;
  } else if (o.before.listened && !o.before.line.empty()) {
    r.beforeFailure = o.before.line;
  }
  if (!r.ok) {
    r.error = o.result.error().Text();
    r.advice = esp32::WhatToDo(o.result.error(), again);
  }
}

void Hub::Poke() {
  {
    std::lock_guard lock(mu);
    ++news;
  }
  // Notified after the lock is released, so the woken thread does not run straight into it. The
  // count, changed under the lock, keeps the news from being lost when nobody is waiting yet.
  wake.notify_all();
}

PortJob::PortJob(const std::string& port, const firmware::FirmwarePtr& firmware, std::string step, bool anyImage) {
  report.port = port;
  report.step = std::move(step);
  report.bytes = firmware->Size();
  report.project = firmware->Project();
  report.version = firmware->Version();
  job.port = port;
  job.firmware = esp32::Held(firmware, anyImage);
}

flashing::JobEnd PortJob::Upload(Hub& hub, esp32::UploadOptions options, esp32::Cancel& cancel) {
  job.options = std::move(options);
  // The callback holds this job and the hub by address, so neither may move or go away before the
  // upload has ended.
  job.options.onIdentified = [this, &hub](const std::string& learnt) {
    {
      std::lock_guard lock(hub.mu);
      mac = learnt;
      ++hub.news;
    }
    hub.wake.notify_all();
  };
  return flashing::Run(job, chan, &hub.window, cancel);
}

void PortJob::TakeMac(View& view) {
  if (report.mac == mac) return;
  report.mac = mac;
  view.Changed();
}

void PortJob::Drain(View& view, TimePoint now) {
  while (auto m = chan->TryReceive()) view.Message(report, *m, now);
}

void PortJob::Finish(TimePoint since, TimePoint now, const std::string& again) {
  report.mac = mac;
  report.finished = true;
  // Not done means the port's thread has not handed over an end, so one is made from the MAC and
  // the time known here.
  if (!done) end = flashing::Abandoned(mac, SecondsSince(since, now));
  ReportUpload(report, end, again);
}

}  // namespace quennick::flash
