#pragma once
// A watch on the Wayland outputs' scales, on a connection and a thread of its own. SDL 2.26 sets a
// window's buffer scale only when the window is made or enters an output: an output whose scale is
// changed under a window leaves it drawing at the old scale, and the compositor stretches or shrinks
// the picture. The watch reports such a change, so the window can be made anew at the new scale.
#include <functional>
#include <memory>

namespace quennick::ui {

class OutputScaleWatch {
 public:
  // Calls `changed` (on the watch's thread) with an output's new scale each time one changes after it
  // was first announced. Null when there is no Wayland compositor to watch.
  static std::unique_ptr<OutputScaleWatch> Start(std::function<void(int scale)> changed);
  ~OutputScaleWatch();

  struct State;

 private:
  explicit OutputScaleWatch(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace quennick::ui
