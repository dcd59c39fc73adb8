#pragma once
// What the rest of the program needs of the main window: a request for a new frame, safe to make from
// any thread. The window fills in the operation; tests put a counter there.
#include <functional>

namespace quennick::core {

struct Window {
  std::function<void()> invalidate;

  void Invalidate() const {
    if (invalidate) invalidate();
  }
};

}  // namespace quennick::core
