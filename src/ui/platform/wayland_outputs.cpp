/*
 * Follows the scale of each output on a private Wayland connection. Start binds the outputs and
 * takes in their first scales on the caller's thread, then hands the connection to a thread that
 * sleeps in poll until the compositor or the stop eventfd wakes it. Listeners gather a scale in
 * `pending` and act on it at done. The destructor wakes the thread, joins it and only then
 * releases what it used.
 */
#include "ui/platform/wayland_outputs.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <thread>

namespace quennick::ui {

struct Output {
  OutputScaleWatch::State* watch = nullptr;
  wl_output* output = nullptr;
  int scale = 1;    // as last announced (done)
  int pending = 1;  // since the last done
  bool announced = false;
};

struct OutputScaleWatch::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  // A list, because each listener holds its Output's address, which must stay valid as more
  // outputs arrive.
  std::list<Output> outputs;
  std::function<void(int)> changed;
  int stop = -1;  // an eventfd: written to end the thread
  std::thread thread;
};

namespace {

void OnGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}
void OnMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void OnScale(void* data, wl_output*, int32_t scale) { static_cast<Output*>(data)->pending = scale; }
// An output's first done only sets the starting scale, also for one plugged in later. After that,
// going from 1 to 2 sets pending to 2 and this calls changed(2); a done with the scale unchanged
// is silent.
void OnDone(void* data, wl_output*) {
  auto* o = static_cast<Output*>(data);
  const bool change = o->announced && o->pending != o->scale;
  o->scale = o->pending;
  o->announced = true;
  if (change && o->watch->changed) o->watch->changed(o->scale);
}
const wl_output_listener OutputListener{OnGeometry, OnMode, OnDone, OnScale};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, "wl_output") != 0 || version < 2) return;  // scale and done came with 2
  auto* s = static_cast<OutputScaleWatch::State*>(data);
  Output& o = s->outputs.emplace_back();
  o.watch = s;
  // Bound at version 2 even if more is offered: newer versions send events that OutputListener has
  // no handler for.
  o.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
  wl_output_add_listener(o.output, &OutputListener, &o);
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener Registry{OnGlobal, OnGlobalRemove};

// Dispatches the connection's events until the stop is written or the connection fails.
void Watch(OutputScaleWatch::State* s) {
  while (true) {
    // Reading can be prepared only while the queue is empty, so events already queued are
    // dispatched first.
    while (wl_display_prepare_read(s->display) != 0) {
      if (wl_display_dispatch_pending(s->display) < 0) return;
    }
    // Requests still buffered must go out before the sleep, or their answers would never come.
    wl_display_flush(s->display);
    pollfd fds[2] = {{wl_display_get_fd(s->display), POLLIN, 0}, {s->stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) {
      // A prepared read must end in either a read or a cancel.
      wl_display_cancel_read(s->display);
      return;
    }
    if (wl_display_read_events(s->display) < 0) return;
    if (wl_display_dispatch_pending(s->display) < 0) return;
  }
}

}  // namespace

std::unique_ptr<OutputScaleWatch> OutputScaleWatch::Start(std::function<void(int)> changed) {
  auto s = std::make_unique<State>();
  s->display = wl_display_connect(nullptr);
  if (!s->display) return nullptr;
  s->changed = std::move(changed);
  s->registry = wl_display_get_registry(s->display);
  // OnGlobal runs within the first roundtrip below and binds the outputs there; their scale and
  // done arrive only with the second.
  wl_registry_add_listener(s->registry, &Registry, s.get());
  // The outputs and their first announcements, before anything counts as a change.
  if (wl_display_roundtrip(s->display) < 0 || wl_display_roundtrip(s->display) < 0) {
    wl_display_disconnect(s->display);
    return nullptr;
  }
  s->stop = eventfd(0, EFD_CLOEXEC);
  if (s->stop < 0) {
    wl_display_disconnect(s->display);
    return nullptr;
  }
  // Started last, when all the state is ready. The State stays at its address when its unique_ptr
  // moves, so the thread's pointer holds.
  s->thread = std::thread(Watch, s.get());
  return std::unique_ptr<OutputScaleWatch>(new OutputScaleWatch(std::move(s)));
}

OutputScaleWatch::OutputScaleWatch(std::unique_ptr<State> s) : state_(std::move(s)) {}

OutputScaleWatch::~OutputScaleWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woke = write(state_->stop, &one, sizeof one);  // the thread wakes and ends
  // The thread uses both the eventfd and the display, so it must end before they are closed. The
  // join also waits for a running `changed`, which therefore must not destroy the watch itself.
  if (state_->thread.joinable()) state_->thread.join();
  close(state_->stop);
  wl_display_disconnect(state_->display);
}

}  // namespace quennick::ui
