// The line check's time, stepped by the test: a period is over only when Step says so, and the
// line is looked at when a wait starts and at each step (a wait with no end goes on through
// the steps that find nothing), so what the test does to the line between two steps is what
// the thread finds at the next one, whatever the machine's load.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/unique_fd.h"
#include "dispenser/line_check.h"
#include "tests/support/main_loop.h"

namespace corvent::dispenser {

class SteppedLineWait final : public LineWait {
 public:
  SteppedLineWait() : tick_(::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE)) {
    if (!tick_.valid()) throw std::runtime_error("no eventfd");
  }

  Woke Wait(int called, int line, std::optional<std::chrono::milliseconds> period) override {
    const Woke woke = Block(called, line, period.has_value());
    {
      std::lock_guard lock(mutex_);
      ++wakes_;
    }
    return woke;
  }

  // Ends the period the thread waits in (or lets a wait with no end look at the line), and
  // returns once the thread waits again, what it found made known to the main context (not yet
  // dispatched). False if the thread never got there.
  bool Step() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = ++steps_given_;
    const std::uint64_t one = 1;
    if (::write(tick_.get(), &one, sizeof one) != sizeof one) return false;
    return changed_.wait_for(lock, corvent::testing::kPatience,
                             [&] { return steps_taken_ >= target && waiting_; });
  }

  // Returns once the thread waits for a step or a call, in a wait with a period if `bounded`,
  // else in any; false if it never gets there.
  bool AwaitWaiting(bool bounded = false) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, corvent::testing::kPatience,
                             [&] { return waiting_ && (!bounded || bounded_); });
  }

  // Steps `count` periods and dispatches what they made due.
  bool StepAndRun(int count) {
    for (int i = 0; i < count; ++i) {
      if (!Step()) return false;
      corvent::testing::RunPending();
    }
    return true;
  }

  // How often a wait has returned to the thread: its wake-ups.
  std::uint64_t Wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

 private:
  Woke Block(int called, int line, bool bounded) {
    if (line >= 0 && Reports(line)) return Woke::kLine;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        waiting_ = true;
        bounded_ = bounded;
      }
      changed_.notify_all();
      pollfd fds[2] = {{called, POLLIN, 0}, {tick_.get(), POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents != 0) {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        return Woke::kCalled;
      }
      std::uint64_t one = 0;
      [[maybe_unused]] const auto taken = ::read(tick_.get(), &one, sizeof one);
      {
        std::lock_guard lock(mutex_);
        ++steps_taken_;
        waiting_ = false;
      }
      if (line >= 0 && Reports(line)) return Woke::kLine;
      if (bounded) return Woke::kPeriodOver;
    }
  }

  static bool Reports(int line) {
    pollfd fd{line, POLLIN, 0};
    while (::poll(&fd, 1, 0) < 0 && errno == EINTR) {
    }
    return fd.revents != 0;
  }

  UniqueFd tick_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;  // the thread blocks until a step or a call
  bool bounded_ = false;  // ... in a wait with a period
  std::uint64_t steps_given_ = 0;
  std::uint64_t steps_taken_ = 0;
  std::uint64_t wakes_ = 0;
};

}  // namespace corvent::dispenser
