// The serial channel's periodic look at the line, kept off the main loop. A thread of its own
// asks the driver every period whether it holds received bytes and wakes the main context only
// when it does, or on every look while the channel asks for that (a failed line, a full input
// buffer). A quiet line then costs the main loop no wake-up at all.
#pragma once

#include <glibmm/dispatcher.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvent::dispenser {

class LineCheck {
 public:
  // Created on the main thread; on_due runs there. fd must stay open until this is destroyed.
  LineCheck(int fd, std::chrono::milliseconds period, std::function<void()> on_due);
  ~LineCheck();  // stops the thread and waits for it; nothing runs on_due afterwards
  LineCheck(const LineCheck&) = delete;
  LineCheck& operator=(const LineCheck&) = delete;

  // While true, every look is due, whatever the driver holds.
  void SetEveryLook(bool every) { every_look_.store(every, std::memory_order_relaxed); }

 private:
  void Run();

  const int fd_;
  const std::chrono::milliseconds period_;
  std::function<void()> on_due_;
  Glib::Dispatcher due_;
  std::atomic<bool> every_look_{false};
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvent::dispenser
