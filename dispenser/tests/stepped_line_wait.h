// The line check's time, stepped by the test: a period is over only when Step says so. The line
// is looked at when a wait starts and when its period ends, so what the test does to the line
// between two steps is what the thread finds at the next one, whatever the machine's load.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

  Woke Wait(int stop, int line, std::chrono::milliseconds) override {
    if (line >= 0 && Reports(line)) return Woke::kLine;
    {
      std::lock_guard lock(mutex_);
      ++waits_;
    }
    changed_.notify_all();
    pollfd fds[2] = {{stop, POLLIN, 0}, {tick_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0) return Woke::kStop;
    std::uint64_t one = 0;
    [[maybe_unused]] const auto taken = ::read(tick_.get(), &one, sizeof one);
    {
      std::lock_guard lock(mutex_);
      ++periods_over_;
      waits_at_last_period_ = waits_;
    }
    return line >= 0 && Reports(line) ? Woke::kLine : Woke::kPeriodOver;
  }

  // Ends the period the thread waits in, and returns once the thread waits in the next one,
  // what it found made known to the main context (not yet dispatched). False if the thread
  // never got there.
  bool Step() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = ++periods_given_;
    const std::uint64_t one = 1;
    if (::write(tick_.get(), &one, sizeof one) != sizeof one) return false;
    return changed_.wait_for(lock, corvent::testing::kPatience, [&] {
      return periods_over_ >= target && waits_ > waits_at_last_period_;
    });
  }

  // Returns once the thread waits for a step (or the stop); false if it never gets there.
  bool AwaitWaiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, corvent::testing::kPatience,
                             [&] { return waits_ > waits_at_last_period_; });
  }

  // Steps `count` periods and dispatches what they made due.
  bool StepAndRun(int count) {
    for (int i = 0; i < count; ++i) {
      if (!Step()) return false;
      corvent::testing::RunPending();
    }
    return true;
  }

 private:
  static bool Reports(int line) {
    pollfd fd{line, POLLIN, 0};
    while (::poll(&fd, 1, 0) < 0 && errno == EINTR) {
    }
    return fd.revents != 0;
  }

  UniqueFd tick_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t waits_ = 0;  // waits begun that block until a step or the stop
  std::uint64_t periods_given_ = 0;
  std::uint64_t periods_over_ = 0;
  std::uint64_t waits_at_last_period_ = 0;
};

}  // namespace corvent::dispenser
