// The kiosk's metrics as a whole, sampled from its status snapshot: the controller's counters,
// the serial line's health, the browser view's state and its web process's ends, the error
// boxes, and the time spent out of service.
//
// Threading: main thread only.
#pragma once

#include <chrono>
#include <functional>

#include "kiosk/kiosk_metrics.h"
#include "kiosk/status_snapshot.h"

namespace corvent::app {

class MetricsSampler {
 public:
  MetricsSampler(std::function<kiosk::StatusSnapshot()> snapshot,
                 std::chrono::system_clock::time_point started);
  MetricsSampler(const MetricsSampler&) = delete;
  MetricsSampler& operator=(const MetricsSampler&) = delete;

  // Also the look that adds up the time out of service: taken once a second.
  kiosk::KioskMetrics Sample();

 private:
  std::function<kiosk::StatusSnapshot()> snapshot_;
  double start_time_seconds_;
  kiosk::TimeWhile out_of_service_;
};

}  // namespace corvent::app
