// A periodic tick on the main loop, for the window's timers. Main thread only.
#pragma once

#include <sigc++/connection.h>

#include <functional>
#include <memory>

#include "common/reentry.h"

namespace corvent::app {

// A periodic tick on the main loop; late ticks are not stored up. Ticks go on while a handler
// sits in an error box that it opened, and the timer may be destroyed inside its handler.
class Timer {
 public:
  static constexpr ReentryRule kReentry = ReentryRule::Nested();

  Timer(unsigned interval_ms, std::function<void()> on_timer);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  void Arm();

  unsigned interval_ms_;
  std::shared_ptr<const std::function<void()>> on_timer_;
  sigc::connection connection_;
  ReentryGuard ticking_{kReentry};
};

}  // namespace corvent::app
