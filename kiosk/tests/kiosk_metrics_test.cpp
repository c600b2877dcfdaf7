// The metrics' text as node exporter and Prometheus read it, and when it is worth writing.
#include "kiosk/kiosk_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvent::kiosk {
namespace {

KioskMetrics Busy() {
  KioskMetrics m;
  m.version = "1.0.0";
  m.start_time_seconds = 1797465600.25;
  m.frames_sent = {{0x40, 1}, {0x37, 3600}, {0x42, 3}};
  m.frames_dropped = 2;
  m.bytes_received = 3603;
  m.last_byte_time_seconds = 1797469200.5;
  m.line_up = true;
  m.room_card_requests = 3;
  m.http_requests = {4, 3, 0, 1};
  m.web_process_terminations = {{"crashed", 2}, {"exceeded_memory_limit", 1}};
  m.home_out_of_service = true;
  m.out_of_service_seconds = 12.5;
  m.pages_refused = 4;
  m.error_boxes_open = 1;
  m.log_lines = 3619;
  return m;
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string got; std::getline(in, got);)
    if (got == line) return true;
  return false;
}

TEST(KioskMetrics, TextHasEverySample) {
  const struct {
    KioskMetrics metrics;
    std::vector<std::string> lines;
  } cases[] = {
      {Busy(),
       {
           "corvent_build_info{version=\"1.0.0\"} 1",
           "corvent_start_time_seconds 1797465600.250",
           "corvent_dispenser_frames_sent_total{command=\"37\"} 3600",
           "corvent_dispenser_frames_sent_total{command=\"40\"} 1",
           "corvent_dispenser_frames_sent_total{command=\"42\"} 3",
           "corvent_dispenser_frames_dropped_total 2",
           "corvent_dispenser_bytes_received_total 3603",
           "corvent_dispenser_last_byte_timestamp_seconds 1797469200.500",
           "corvent_dispenser_line_up 1",
           "corvent_room_card_requests_total 3",
           "corvent_http_requests_total{route=\"index\"} 4",
           "corvent_http_requests_total{route=\"roomcard\"} 3",
           "corvent_http_requests_total{route=\"cleanscreen\"} 0",
           "corvent_http_requests_total{route=\"other\"} 1",
           "corvent_web_process_terminations_total{reason=\"crashed\"} 2",
           "corvent_web_process_terminations_total{reason=\"exceeded_memory_limit\"} 1",
           "corvent_home_out_of_service 1",
           "corvent_out_of_service_seconds_total 12.500",
           "corvent_browser_pages_refused_total 4",
           "corvent_error_boxes_open 1",
           "corvent_log_lines_total 3619",
       }},
      // Just started: every family a rule rates is there at 0, the last byte's time too.
      {KioskMetrics{},
       {
           "corvent_dispenser_frames_sent_total{command=\"40\"} 0",
           "corvent_dispenser_frames_sent_total{command=\"37\"} 0",
           "corvent_dispenser_frames_sent_total{command=\"42\"} 0",
           "corvent_dispenser_last_byte_timestamp_seconds 0.000",
           "corvent_dispenser_line_up 0",
           "corvent_http_requests_total{route=\"other\"} 0",
           "corvent_home_out_of_service 0",
           "corvent_browser_pages_refused_total 0",
           "# TYPE corvent_web_process_terminations_total counter",
       }},
  };
  for (const auto& c : cases) {
    const std::string text = PrometheusText(c.metrics);
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
}

TEST(KioskMetrics, LabelValuesAreEscaped) {
  KioskMetrics m;
  m.version = "1.0\"x\\\ny";
  EXPECT_TRUE(HasLine(PrometheusText(m), R"(corvent_build_info{version="1.0\"x\\\ny"} 1)"))
      << PrometheusText(m);
}

TEST(KioskMetrics, PromtoolAcceptsTheText) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  for (const KioskMetrics& m : {KioskMetrics{}, Busy()}) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("corvent-metrics-" + std::to_string(::getpid()) + ".prom");
    std::ofstream(file) << PrometheusText(m);
    // promtool's lint rules included: a finding is printed and fails the check.
    const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
  }
}

TEST(KioskMetrics, StateChangesAreWhatAlertsWatch) {
  const struct {
    const char* what;
    void (*change)(KioskMetrics&);
    bool changed;
  } cases[] = {
      {"a poll and its answer",
       [](KioskMetrics& m) {
         ++m.frames_sent[0x37];
         ++m.bytes_received;
         ++m.log_lines;
         m.last_byte_time_seconds = 5;
       },
       false},
      {"time out of service", [](KioskMetrics& m) { m.out_of_service_seconds += 1; }, false},
      {"a page request", [](KioskMetrics& m) { ++m.http_requests[0]; }, false},
      {"line down", [](KioskMetrics& m) { m.line_up = false; }, true},
      {"home out of service", [](KioskMetrics& m) { m.home_out_of_service = false; }, true},
      {"an error box", [](KioskMetrics& m) { ++m.error_boxes_open; }, true},
      {"a dropped poll", [](KioskMetrics& m) { ++m.frames_dropped; }, false},
      {"a room-card request", [](KioskMetrics& m) { ++m.room_card_requests; }, true},
      {"a room-card frame", [](KioskMetrics& m) { ++m.frames_sent[0x42]; }, true},
      {"a web process end", [](KioskMetrics& m) { ++m.web_process_terminations["crashed"]; }, true},
      {"a page refused", [](KioskMetrics& m) { ++m.pages_refused; }, true},
  };
  for (const auto& c : cases) {
    KioskMetrics now = Busy();
    c.change(now);
    EXPECT_EQ(StateChanged(Busy(), now), c.changed) << c.what;
  }
}

TEST(KioskMetrics, TimeWhileAddsUpTheLooksThatHeld) {
  using namespace std::chrono_literals;
  const TimeWhile::Clock::time_point t0{};
  TimeWhile out;
  out.Look(true, t0);
  out.Look(true, t0 + 1s);
  out.Look(false, t0 + 2500ms);  // held until this look saw it over
  out.Look(false, t0 + 4s);
  out.Look(true, t0 + 5s);
  EXPECT_DOUBLE_EQ(out.seconds(), 2.5);
  out.Look(true, t0 + 4s);  // a clock that went back adds nothing
  EXPECT_DOUBLE_EQ(out.seconds(), 2.5);
}

}  // namespace
}  // namespace corvent::kiosk
