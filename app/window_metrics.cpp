/*
 * Builds one snapshot of the kiosk window per Sample call. Counters, line state and outage state
 * are read from the window at that moment, while the ends of web processes are counted here
 * between calls, by a callback the constructor installs.
 */
#include "app/window_metrics.h"

#include <webkit/webkit.h>

#include "app/failure_report.h"
#include "app/main_window.h"

#ifndef CORVENT_VERSION
#error "CORVENT_VERSION must be defined by the build"
#endif

namespace corvent::app {

// These strings are the keys of the counts; "other" has no key until such an end happens.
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
      start_time_seconds_(std::chrono::duration<double>(started.time_since_epoch()).count()) {
  // There from the start, so that a rate over them sees the first end too.
  for (int reason : {WEBKIT_WEB_PROCESS_CRASHED, WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT,
                     WEBKIT_WEB_PROCESS_TERMINATED_BY_API})
    terminations_[TerminationLabel(reason)] = 0;
  window_.SetOnWebProcessTerminated(
      [this](int reason) { ++terminations_[TerminationLabel(reason)]; });
}

// The callback points at this object, so the window must outlive it and drop the callback here.
WindowMetrics::~WindowMetrics() { window_.SetOnWebProcessTerminated(nullptr); }

kiosk::KioskMetrics WindowMetrics::Sample() {
  kiosk::KioskMetrics m = window_.Counters();
  m.version = CORVENT_VERSION;
  m.start_time_seconds = start_time_seconds_;
  m.line_up = window_.LineUp();
  m.web_process_terminations = terminations_;
  m.home_out_of_service = window_.HomeOutOfService();
  // Fed before its seconds are read, and with the flag just stored, so both describe the same
  // moment.
  out_of_service_.Look(m.home_out_of_service, std::chrono::steady_clock::now());
  m.out_of_service_seconds = out_of_service_.seconds();
  m.error_boxes_open = OpenBoxCount();
  return m;
}

}  // namespace corvent::app
