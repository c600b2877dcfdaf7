// The serial channel's periodic look at the line, kept off the main loop. A thread of its own
// waits on the line for up to each period and wakes the main context only when the driver
// reports bytes or a hang-up that are still there a period later (the main loop's own watch
// on the line takes them first, unless a handler's nested loop holds it up), or on every
// period while the channel asks for that (a failed line, bytes not yet taken). A quiet line
// then costs the main loop no wake-up at all, and the thread one system call a period.
// Tuning: see bench/README.md, "Line look on a thread".
#pragma once

#include <glibmm/dispatcher.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/unique_fd.h"

namespace corvent::dispenser {

// How the thread spends a period: poll(2) on the real clock; tests step a fake through time.
class LineWait {
 public:
  enum class Woke { kStop, kLine, kPeriodOver };
  virtual ~LineWait() = default;
  // Waits until `stop` is readable, `line` reports something (when line >= 0; a hang-up and an
  // error count), or `period` is over, whichever comes first; the stop wins a tie. Called on
  // the thread only.
  virtual Woke Wait(int stop, int line, std::chrono::milliseconds period) = 0;

  static LineWait& Poll();
};

class LineCheck {
 public:
  // Created on the main thread; on_due runs there. fd must stay open until this is destroyed,
  // and `wait` too.
  LineCheck(int fd, std::chrono::milliseconds period, std::function<void()> on_due,
            LineWait& wait = LineWait::Poll());
  ~LineCheck();  // stops the thread and waits for it; nothing runs on_due afterwards
  LineCheck(const LineCheck&) = delete;
  LineCheck& operator=(const LineCheck&) = delete;

  // While true, every period is due, whatever the driver holds.
  void SetEveryLook(bool every) { every_look_.store(every, std::memory_order_relaxed); }

 private:
  void Run();

  const int fd_;
  const std::chrono::milliseconds period_;
  LineWait& wait_;
  std::function<void()> on_due_;
  Glib::Dispatcher due_;
  std::atomic<bool> every_look_{false};
  UniqueFd stop_;  // an eventfd: readable once the thread is to end
  std::thread thread_;
};

}  // namespace corvent::dispenser
