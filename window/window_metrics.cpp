#include "window/window_metrics.h"

#include <webkit/webkit.h>

#include "window/main_window.h"

#ifndef CORVENT_VERSION
#error "CORVENT_VERSION must be defined by the build"
#endif

namespace corvent::app {

const char* TerminationLabel(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
    default:
      return "other";
  }
}

WindowMetrics::WindowMetrics(TfrmCorvent& window, std::chrono::system_clock::time_point started)
    : window_(window),
      start_time_seconds_(std::chrono::duration<double>(started.time_since_epoch()).count()) {}

kiosk::KioskMetrics WindowMetrics::Sample() {
  const kiosk::StatusSnapshot window = window_.Snapshot();
  kiosk::KioskMetrics m = window.counters;
  m.version = CORVENT_VERSION;
  m.start_time_seconds = start_time_seconds_;
  m.line_up = window.line_up;
  // There from the start, so that a rate over them sees the first end too.
  for (int reason : {WEBKIT_WEB_PROCESS_CRASHED, WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT,
                     WEBKIT_WEB_PROCESS_TERMINATED_BY_API})
    m.web_process_terminations[TerminationLabel(reason)] = 0;
  for (const auto& [reason, count] : window.web_process_ends)
    m.web_process_terminations[TerminationLabel(reason)] += count;
  m.home_out_of_service = window.home_out_of_service;
  out_of_service_.Look(m.home_out_of_service, std::chrono::steady_clock::now());
  m.out_of_service_seconds = out_of_service_.seconds();
  m.error_boxes_open = window.open_boxes;
  return m;
}

}  // namespace corvent::app
