// The kiosk's metrics for a fleet's monitoring, and their text in the Prometheus exposition
// format (version 0.0.4) as node exporter's textfile collector reads it. The controller keeps
// the counters of what passes through it; the window adds what only it sees (the serial line's
// health, the browser view, the error boxes) when it takes a sample. Pure: no clock, no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "command_server/routes.h"

namespace corvent::kiosk {

struct KioskMetrics {
  std::string version;
  double start_time_seconds = 0;  // since the Unix epoch
  // Frames by command byte that the chosen line took; frames that a closed or dead line (or
  // no line at all) did not take.
  std::map<std::uint8_t, std::uint64_t> frames_sent;
  std::uint64_t frames_dropped = 0;
  std::uint64_t bytes_received = 0;
  std::optional<double> last_byte_time_seconds;  // since the Unix epoch; none before the first
  bool line_up = false;                          // the serial line is open and writes to it work
  std::uint64_t room_card_requests = 0;
  std::array<std::uint64_t, 4> http_requests{};                   // by command_server::Route
  std::map<std::string, std::uint64_t> web_process_terminations;  // by reason
  bool home_out_of_service = false;
  std::uint64_t pages_refused = 0;  // top pages the browser refused to show
  double out_of_service_seconds = 0;
  int error_boxes_open = 0;
  std::uint64_t log_lines = 0;
};

// The label a route's requests are counted under: "index", "roomcard", "cleanscreen", "other".
const char* RouteLabel(command_server::Route route);

// Every metric with its HELP and TYPE lines. Families that a fleet's rules rate or compare
// (every frame command, every route) are there from the start, at 0.
std::string PrometheusText(const KioskMetrics& metrics);

// What a technician is alerted to: the gauges, and the counters of room cards and web process
// ends. The steady traffic (polls, bytes, log lines, and the polls a dead line drops) is left
// out, so the file is not rewritten every second.
bool StateChanged(const KioskMetrics& before, const KioskMetrics& now);

// Adds up the time a condition held, from looks at it: each look credits the time since the
// previous one to what the previous look saw.
class TimeWhile {
 public:
  using Clock = std::chrono::steady_clock;
  void Look(bool holds, Clock::time_point now);
  double seconds() const { return total_.count(); }

 private:
  std::optional<Clock::time_point> last_look_;
  bool held_ = false;
  std::chrono::duration<double> total_{0};
};

}  // namespace corvent::kiosk
