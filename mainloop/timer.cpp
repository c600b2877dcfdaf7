#include "mainloop/timer.h"

#include <glibmm/main.h>

namespace corvent::app {

Timer::Timer(unsigned interval_ms, std::function<void()> on_timer)
    : interval_ms_(interval_ms),
      on_timer_(std::make_shared<const std::function<void()>>(std::move(on_timer))) {
  Arm();
}

Timer::~Timer() { connection_.disconnect(); }

// GLib never dispatches a source inside its own callback, and a handler that fails sits in the
// error box's nested loop until OK is pressed. So each tick is a source of its own, and the
// next one is armed before the handler runs.
void Timer::Arm() {
  connection_ = Glib::signal_timeout().connect(
      // The handler is held here too: it may destroy the timer, and itself with it.
      [this, on_timer = on_timer_] {
        Arm();
        ticking_.Run(*on_timer);  // nothing of the timer is touched after it, gone or not
        return false;
      },
      interval_ms_);
}

}  // namespace corvent::app
