// What the kiosk's state tells the service manager and the fleet, taken at one moment on the
// main thread: the one look the status line and the metrics have at the running kiosk.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kiosk/browser_recovery.h"
#include "kiosk/kiosk_controller.h"
#include "kiosk/kiosk_metrics.h"

namespace corvent::kiosk {

// The reasons a web process ends that the metrics show from the start, at zero.
inline constexpr const char* kWebProcessEndLabels[] = {"crashed", "exceeded_memory_limit",
                                                       "terminated_by_api"};

struct StatusSnapshot {
  DispenserActivity activity;
  KioskMetrics counters;  // the controller's, with the pages the browser refused
  bool line_up = false;   // the serial line is open and takes writes
  PageState home_page = PageState::kNotRequested;
  bool home_out_of_service = false;
  // Ends of the browser's web process, by reason: one of kWebProcessEndLabels, or "other".
  std::map<std::string, std::uint64_t> web_process_ends;
  int open_boxes = 0;
};

}  // namespace corvent::kiosk
