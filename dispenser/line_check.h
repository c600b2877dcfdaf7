// The serial channel's periodic look at the line, kept off the main loop. A thread of its own
// waits on the line and wakes the main context only when the driver reports bytes or a hang-up
// that are still there a period later (the main loop's own watch on the line takes them first,
// unless a handler's nested loop holds it up), or on every period while the channel asks for
// that (a failed line, bytes not yet taken). While it does not ask, the thread waits with no
// time-out: the kernel wakes it the moment the driver reports something, so a quiet line costs
// neither the main loop nor the thread any wake-up at all.
// Tuning: see bench/README.md, "Line look on a thread".
#pragma once

#include <glibmm/dispatcher.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/unique_fd.h"

namespace corvent::dispenser {

// How the thread spends a period: poll(2) on the real clock; tests step a fake through time.
class LineWait {
 public:
  enum class Woke { kCalled, kLine, kPeriodOver };
  virtual ~LineWait() = default;
  // Waits until `called` is readable, `line` reports something (when line >= 0; a hang-up and
  // an error count), or `period` is over (never, without one), whichever comes first; the call
  // wins a tie. Leaves `called` as it is. Called on the thread only.
  virtual Woke Wait(int called, int line, std::optional<std::chrono::milliseconds> period) = 0;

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

  // While true, every period is due, whatever the driver holds. Main thread only.
  void SetEveryLook(bool every);

 private:
  void Run();
  // Takes the main side's call; true when it is the one to end the thread.
  bool Answer();

  const int fd_;
  const std::chrono::milliseconds period_;
  LineWait& wait_;
  std::function<void()> on_due_;
  Glib::Dispatcher due_;
  std::atomic<bool> every_look_{false};
  std::atomic<bool> stopping_{false};
  UniqueFd called_;  // an eventfd: readable once the thread is to end or to look every period
  std::thread thread_;
};

}  // namespace corvent::dispenser
