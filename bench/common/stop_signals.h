// Interrupting a benchmark: SIGINT, SIGTERM and SIGHUP set one flag that every loop checks, so
// each run ends through its destructors and stops everything it started.
//
// Threading: construct on the main thread before any other thread starts, so every thread
// inherits the blocked signals and only the watcher takes them.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace corvent::bench {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static bool requested() { return flag_; }
  static const std::atomic<bool>& flag() { return flag_; }

 private:
  static inline std::atomic<bool> flag_{false};
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// Sleeps for the span, or less when a stop is requested; false when it was.
bool SleepUnlessStopped(std::chrono::milliseconds span);

}  // namespace corvent::bench
