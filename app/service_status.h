// The status line that a technician reads in `systemctl status`: whether the dispenser
// answers, the room cards that reached the line (and those that did not, with why), the
// browser view's state and the error boxes open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/web_recovery.h"
#include "app/window_snapshot.h"
#include "kiosk/kiosk_controller.h"

namespace corvent::app {

// A dispenser that has sent bytes within this long counts as answering; it is polled every
// second.
inline constexpr std::chrono::seconds kAnswerWindow{3};

using DispenserActivity = kiosk::DispenserActivity;

// One line, no line breaks; the time of the last answer in local time.
std::string ServiceStatusText(const DispenserActivity& activity,
                              std::chrono::steady_clock::time_point now, PageState home_page,
                              int open_boxes);

// The same from the window's snapshot.
std::string ServiceStatusText(const WindowSnapshot& window,
                              std::chrono::steady_clock::time_point now);

// While a box shown at start-up waits for the technician: one line, from the oldest box's text
// (title, text).
std::string StartUpBoxStatus(const std::vector<std::pair<std::string, std::string>>& boxes);

}  // namespace corvent::app
