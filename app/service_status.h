// The status line that a technician reads in `systemctl status`: whether the dispenser
// answers, the room cards sent, the home page's state and the error boxes open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiosk/kiosk_controller.h"

namespace corvent::app {

// A dispenser that has sent bytes within this long counts as answering; it is polled every
// second.
inline constexpr std::chrono::seconds kAnswerWindow{3};

using DispenserActivity = kiosk::DispenserActivity;

// One line, no line breaks; the time of the last answer in local time.
std::string ServiceStatusText(const DispenserActivity& activity,
                              std::chrono::steady_clock::time_point now, bool out_of_service,
                              int open_boxes);

// While a box shown at start-up waits for the technician: one line, from the oldest box's text
// (title, text).
std::string StartUpBoxStatus(const std::vector<std::pair<std::string, std::string>>& boxes);

}  // namespace corvent::app
