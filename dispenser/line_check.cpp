#include "dispenser/line_check.h"

#include <sys/ioctl.h>

#include <utility>

namespace corvent::dispenser {

LineCheck::LineCheck(int fd, std::chrono::milliseconds period, std::function<void()> on_due)
    : fd_(fd), period_(period), on_due_(std::move(on_due)) {
  due_.connect([this] { on_due_(); });
  thread_ = std::thread([this] { Run(); });
}

LineCheck::~LineCheck() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_requested_.notify_one();
  thread_.join();
}

void LineCheck::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_requested_.wait_for(lock, period_, [this] { return stop_; })) {
    int waiting = 0;
    // A failing ioctl (a line gone away) is due too: the main side's read finds out why.
    if (every_look_.load(std::memory_order_relaxed) || ::ioctl(fd_, FIONREAD, &waiting) != 0 ||
        waiting > 0) {
      due_.emit();
    }
  }
}

}  // namespace corvent::dispenser
