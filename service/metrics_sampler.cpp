/*
 * Builds one metrics record per call from a fresh status snapshot, adding the version, the start
 * time and the running total of time out of service, which is the only state that changes between
 * calls.
 */
#include "service/metrics_sampler.h"

#include <utility>

#ifndef CORVENT_VERSION
#error "CORVENT_VERSION must be defined by the build"
#endif

namespace corvent::app {

MetricsSampler::MetricsSampler(std::function<kiosk::StatusSnapshot()> snapshot,
                               std::chrono::system_clock::time_point started)
    : snapshot_(std::move(snapshot)),
      start_time_seconds_(std::chrono::duration<double>(started.time_since_epoch()).count()) {}

kiosk::KioskMetrics MetricsSampler::Sample() {
  const kiosk::StatusSnapshot now = snapshot_();
  kiosk::KioskMetrics m = now.counters;
  m.version = CORVENT_VERSION;
  m.start_time_seconds = start_time_seconds_;
  m.line_up = now.line_up;
  // There from the start, so that a rate over them sees the first end too.
  for (const char* label : kiosk::kWebProcessEndLabels) m.web_process_terminations[label] = 0;
  // Added onto the zeros above, so a known label that has not occurred still shows 0.
  for (const auto& [label, count] : now.web_process_ends)
    m.web_process_terminations[label] += count;
  m.home_out_of_service = now.home_out_of_service;
  // Looked at before seconds() is read, on the steady clock, so setting the wall clock does not
  // distort the total.
  out_of_service_.Look(m.home_out_of_service, std::chrono::steady_clock::now());
  m.out_of_service_seconds = out_of_service_.seconds();
  m.error_boxes_open = now.open_boxes;
  return m;
}

}  // namespace corvent::app
