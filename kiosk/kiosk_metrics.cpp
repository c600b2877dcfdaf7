/*
 * Renders a KioskMetrics sample as exposition text, tells whether two samples differ in their
 * state, and adds up how long a condition has held. PrometheusText drives a small Text builder: a
 * Family call sets the name that the Sample calls after it write under, and Take hands the text
 * over at the end. Only TimeWhile keeps anything from one call to the next: its previous look and
 * the total.
 */
#include "kiosk/kiosk_metrics.h"

#include <cstdio>
#include <tuple>

#include "dispenser/frames.h"

namespace corvent::kiosk {
namespace {

// Order in which the route samples are written. Each value is also cast to an index into
// http_requests, which has four slots, so a new route needs an entry here, a label and a slot
// there.
constexpr command_server::Route kRoutes[] = {
    command_server::Route::kIndex, command_server::Route::kRoomCard,
    command_server::Route::kCleanScreen, command_server::Route::kOther};

// Label values escaped as the format asks: backslash, double quote and line feed.
std::string Escaped(const std::string& value) {
  // One pass over the input, so a backslash added here is not escaped again: a\b becomes a\\b.
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Family must come before its samples, and Take last, since it moves the text out. The name is
// kept as a pointer only, so it must outlive the samples; PrometheusText passes literals.
class Text {
 public:
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void Sample(const std::string& value, const std::string& labels = "") {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ' + value + '\n';
  }
  void Sample(std::uint64_t value, const std::string& labels = "") {
    Sample(std::to_string(value), labels);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  const char* name_ = "";
};

}  // namespace

const char* RouteLabel(command_server::Route route) {
  switch (route) {
    case command_server::Route::kIndex:
      return "index";
    case command_server::Route::kRoomCard:
      return "roomcard";
    case command_server::Route::kCleanScreen:
      return "cleanscreen";
    case command_server::Route::kOther:
      break;
  }
  return "other";
}

std::string PrometheusText(const KioskMetrics& m) {
  Text t;
  t.Family("corvent_build_info", "gauge", "Version of the kiosk program, always 1.");
  t.Sample(1, "version=\"" + Escaped(m.version) + "\"");
  t.Family("corvent_start_time_seconds", "gauge", "When the kiosk started, in Unix time.");
  t.Sample(Seconds(m.start_time_seconds));

  t.Family("corvent_dispenser_frames_sent_total", "counter",
           "Command frames the dispenser line took, by command byte.");
  // Starts the three known commands at 0 and then lays the recorded counts over them: with only
  // the poll command recorded, at 7, the other two still appear as 0. A command byte outside the
  // three gets a sample of its own.
  std::map<std::uint8_t, std::uint64_t> sent = {{dispenser::kStartupCommand, 0},
                                                {dispenser::kPollCommand, 0},
                                                {dispenser::kRoomCardCommand, 0}};
  for (const auto& [command, count] : m.frames_sent) sent[command] = count;
  for (const auto& [command, count] : sent)
    t.Sample(count, "command=\"" + dispenser::ByteLogText(command) + "\"");
  t.Family("corvent_dispenser_frames_dropped_total", "counter",
           "Command frames a closed or dead dispenser line did not take.");
  t.Sample(m.frames_dropped);
  t.Family("corvent_dispenser_bytes_received_total", "counter",
           "Bytes received from the dispenser.");
  t.Sample(m.bytes_received);
  t.Family("corvent_dispenser_last_byte_timestamp_seconds", "gauge",
           "When the dispenser last sent a byte, in Unix time; 0 if it has not since the start.");
  t.Sample(Seconds(m.last_byte_time_seconds.value_or(0)));
  t.Family("corvent_dispenser_line_up", "gauge",
           "1 while the serial line is open and writes to it work, else 0.");
  t.Sample(m.line_up ? 1 : 0);

  t.Family("corvent_room_card_requests_total", "counter",
           "Room-card requests received on the kiosk's HTTP server.");
  t.Sample(m.room_card_requests);
  t.Family("corvent_http_requests_total", "counter",
           "Requests handled by the kiosk's HTTP server, by route.");
  for (const auto route : kRoutes) {
    t.Sample(m.http_requests[static_cast<std::size_t>(route)],
             std::string("route=\"") + RouteLabel(route) + "\"");
  }

  t.Family("corvent_web_process_terminations_total", "counter",
           "Ends of the browser's web process, by reason.");
  // Only reasons present in the map get a sample, so whoever fills it must put in at 0 those that
  // should show before the first end.
  for (const auto& [reason, count] : m.web_process_terminations)
    t.Sample(count, "reason=\"" + Escaped(reason) + "\"");
  t.Family("corvent_home_out_of_service", "gauge",
           "1 while the browser shows the out-of-service page instead of the home page, else 0.");
  t.Sample(m.home_out_of_service ? 1 : 0);
  t.Family("corvent_out_of_service_seconds_total", "counter",
           "Time the browser has shown the out-of-service page since the start.");
  t.Sample(Seconds(m.out_of_service_seconds));

  t.Family("corvent_browser_pages_refused_total", "counter",
           "Pages of origins outside the reservation application that the browser refused "
           "to show.");
  t.Sample(m.pages_refused);

  t.Family("corvent_error_boxes_open", "gauge", "Error boxes open on the kiosk's screen.");
  // A negative count is written as 0; cast straight to unsigned, -1 would become
  // 18446744073709551615.
  t.Sample(static_cast<std::uint64_t>(m.error_boxes_open < 0 ? 0 : m.error_boxes_open));
  t.Family("corvent_log_lines_total", "counter", "Lines added to the activity log.");
  t.Sample(m.log_lines);
  return t.Take();
}

bool StateChanged(const KioskMetrics& before, const KioskMetrics& now) {
  auto room_card_frames = [](const KioskMetrics& m) {
    const auto found = m.frames_sent.find(dispenser::kRoomCardCommand);
    return found == m.frames_sent.end() ? 0 : found->second;
  };
  auto state = [&](const KioskMetrics& m) {
    // The tuple holds references into the sample and copies nothing. The map is compared by its
    // keys too, so a new reason at 0 already counts as a change.
    return std::tie(m.line_up, m.home_out_of_service, m.error_boxes_open, m.room_card_requests,
                    m.web_process_terminations, m.pages_refused);
  };
  return state(before) != state(now) || room_card_frames(before) != room_card_frames(now);
}

// The first look only sets the starting point. Looks of true at 0 s, true at 5 s, false at 8 s and
// true at 10 s add 5 + 3 = 8 s; the last two seconds belong to the false look. Time since the
// latest look is not yet in the total.
void TimeWhile::Look(bool holds, Clock::time_point now) {
  if (last_look_ && held_ && now > *last_look_) total_ += now - *last_look_;
  last_look_ = now;
  held_ = holds;
}

}  // namespace corvent::kiosk
