/*
 * Derives each retry wait from the one kept before it.
 */
#include "retry.h"

#include <algorithm>

namespace quennick::flash {

std::optional<std::chrono::seconds> RetrySchedule::After(bool failed) {
  if (!failed) {
    wait_ = std::chrono::seconds(0);
    return std::nullopt;
  }
  // Zero marks a fresh series; after 32 s, doubling gives 64, capped to 60.
  wait_ = wait_.count() == 0 ? RetryFirst : std::min(wait_ * 2, RetryLongest);
  return wait_;
}

}  // namespace quennick::flash
