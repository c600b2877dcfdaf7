// The kiosk's metrics as a whole: the controller's counters, and what only the window sees: the
// serial line's health, the browser view's state and its web process's ends, the error boxes.
//
// Threading: main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "kiosk/kiosk_metrics.h"

namespace corvent::app {

class TfrmCorvent;

// The label of a WebKitWebProcessTerminationReason: "crashed", "exceeded_memory_limit",
// "terminated_by_api", or "other".
const char* TerminationLabel(int reason);

class WindowMetrics {
 public:
  // The window must outlive this.
  WindowMetrics(TfrmCorvent& window, std::chrono::system_clock::time_point started);
  WindowMetrics(const WindowMetrics&) = delete;
  WindowMetrics& operator=(const WindowMetrics&) = delete;

  // Also the look that adds up the time out of service: taken once a second.
  kiosk::KioskMetrics Sample();

 private:
  TfrmCorvent& window_;
  double start_time_seconds_;
  kiosk::TimeWhile out_of_service_;
};

}  // namespace corvent::app
