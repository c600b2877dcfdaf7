// The line `systemctl status` shows, from what the kiosk has seen: pure text, no main loop.
#include "service/service_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvent::app {
namespace {

using namespace std::chrono_literals;

// The expected text holds a wall-clock time, so the tests run in UTC whatever zone the machine
// uses. TZ belongs to the whole process, so it is put back after each test.
class ServiceStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // unset TZ is kept apart from an empty one, so TearDown can restore either exactly.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(ServiceStatus, SaysWhetherTheDispenserAnswersAndWhatTheKioskHasDone) {
  const auto now = std::chrono::steady_clock::now();
  // 2026-12-17 06:51:26 UTC
  const auto wall = std::chrono::system_clock::from_time_t(1797490286);
  // The age on the steady clock decides between answering and silent; the wall time is only
  // printed. It is the same in every case, so an answer 3001 ms old still prints as 06:51:26.
  const auto answered = [&](std::chrono::milliseconds ago, std::uint64_t cards) {
    DispenserActivity activity;
    activity.last_answer = DispenserActivity::Answer{now - ago, wall};
    activity.room_cards_sent = cards;
    return activity;
  };
  const auto dropped = [&](std::uint64_t sent, std::uint64_t not_sent, std::string because) {
    DispenserActivity activity = answered(0ms, sent);
    activity.room_cards_not_sent = not_sent;
    activity.last_not_sent_because = std::move(because);
    return activity;
  };
  using enum PageState;
  // The limit is inclusive: an answer 3000 ms old still counts as answering, one 3001 ms old as
  // silent. Only a count of 1 takes the singular, so 0 gives "0 room cards". The "not sent" part
  // appears only when that count is above zero, and a line break in its reason becomes a space.
  const struct {
    DispenserActivity activity;
    PageState home_page;
    int boxes;
    const char* text;
  } cases[] = {
      {DispenserActivity{}, kNotRequested, 0,
       "Dispenser has not answered; 0 room cards sent; home page not requested yet; "
       "no error box open"},
      {answered(0ms, 1), kLoaded, 0,
       "Dispenser answering; 1 room card sent; home page loaded; no error box open"},
      {answered(0ms, 1), kLoading, 0,
       "Dispenser answering; 1 room card sent; home page loading; no error box open"},
      {answered(3000ms, 2), kOutOfService, 1,
       "Dispenser answering; 2 room cards sent; home page out of service; 1 error box open"},
      {answered(3001ms, 2), kLoaded, 3,
       "Dispenser silent since 2026-12-17 06:51:26; 2 room cards sent; home page loaded; "
       "3 error boxes open"},
      {dropped(1, 2, "the line failed: Input/output error"), kLoaded, 0,
       "Dispenser answering; 1 room card sent, 2 not sent (the line failed: Input/output "
       "error); home page loaded; no error box open"},
      {dropped(0, 1, "two\nlines"), kLoaded, 0,
       "Dispenser answering; 0 room cards sent, 1 not sent (two lines); home page loaded; "
       "no error box open"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServiceStatusText(c.activity, now, c.home_page, c.boxes), c.text);
}

TEST(StartUpBoxStatus, OneLineFromTheOldestBox) {
  EXPECT_EQ(StartUpBoxStatus({}), "Starting");
  // The first element counts as the oldest. Its title is left out and its line break becomes a
  // space, since a status is a single line.
  EXPECT_EQ(StartUpBoxStatus({{"Corvent", "ie_BadId - no port.\nSecond line"}, {"Corvent", "x"}}),
            "Start-up error box open, waiting for OK: ie_BadId - no port. Second line");
}

}  // namespace
}  // namespace corvent::app
