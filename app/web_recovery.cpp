/*
 * Hands out the stored wait and sets the next one: 0, 1, 2, 4 … 64, then 100 s as 128 is capped.
 */
#include "app/web_recovery.h"

#include <algorithm>

namespace corvent::app {

std::chrono::seconds CrashBackoff::OnTerminated(Clock::time_point now) {
  if (loaded_at_ && now - *loaded_at_ >= kStable) next_ = std::chrono::seconds(0);
  loaded_at_.reset();
  const auto delay = next_;
  next_ = next_.count() == 0 ? std::chrono::seconds(1) : std::min(next_ * 2, kMaxDelay);
  return delay;
}

}  // namespace corvent::app
