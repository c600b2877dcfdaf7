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

#include "kiosk/browser_recovery.h"
#include "kiosk/kiosk_controller.h"
#include "kiosk/status_snapshot.h"

namespace corvent::app {

// A dispenser that has sent bytes within this long counts as answering; it is polled every
// second.
inline constexpr std::chrono::seconds kAnswerWindow{3};

using DispenserActivity = kiosk::DispenserActivity;
using kiosk::PageState;

// One line, no line breaks; the time of the last answer in local time.
std::string ServiceStatusText(const DispenserActivity& activity,
                              std::chrono::steady_clock::time_point now, PageState home_page,
                              int open_boxes);

// The same from the kiosk's status snapshot.
std::string ServiceStatusText(const kiosk::StatusSnapshot& snapshot,
                              std::chrono::steady_clock::time_point now);

// While a box shown at start-up waits for the technician: one line, from the oldest box's text
// (title, text).
std::string StartUpBoxStatus(const std::vector<std::pair<std::string, std::string>>& boxes);

}  // namespace corvent::app
