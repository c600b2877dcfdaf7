/*
 * Puts the kiosk's state into one line of text for the service manager. The parts are joined in a
 * fixed order: dispenser, room cards, home page, error boxes. Text that comes from elsewhere has
 * its line breaks turned into spaces, because a line break would end the STATUS= field of the
 * notification. The functions keep no state, so equal input gives an equal line and the caller can
 * compare lines to see a change.
 */
#include "service/service_status.h"

#include "common/time_stamp.h"

namespace corvent::app {

namespace {

// Only 1 takes the singular: "0 room cards sent", "1 room card sent".
std::string Counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// For example: "Dispenser answering; 2 room cards sent, 1 not sent (no paper); home page loaded;
// no error box open".
std::string ServiceStatusText(const DispenserActivity& activity,
                              std::chrono::steady_clock::time_point now, PageState home_page,
                              int open_boxes) {
  std::string text;
  // While it answers, the time would change the line every second and say nothing new.
  if (!activity.last_answer) {
    text = "Dispenser has not answered";
  } else if (now - activity.last_answer->when <= kAnswerWindow) {
    text = "Dispenser answering";
  } else {
    text = "Dispenser silent since " + LocalTimeStamp(activity.last_answer->wall_clock);
  }
  text += "; " + Counted(activity.room_cards_sent, "room card sent", "room cards sent");
  if (activity.room_cards_not_sent > 0) {
    std::string because = activity.last_not_sent_because;
    for (char& c : because)
      if (c == '\n' || c == '\r') c = ' ';
    text += ", " + std::to_string(activity.room_cards_not_sent) + " not sent (" + because + ")";
  }
  switch (home_page) {
    case PageState::kNotRequested:
      text += "; home page not requested yet";
      break;
    case PageState::kLoading:
      text += "; home page loading";
      break;
    case PageState::kLoaded:
      text += "; home page loaded";
      break;
    case PageState::kOutOfService:
      text += "; home page out of service";
      break;
  }
  text += open_boxes > 0 ? "; " + Counted(static_cast<std::uint64_t>(open_boxes), "error box open",
                                          "error boxes open")
                         : "; no error box open";
  return text;
}

std::string ServiceStatusText(const kiosk::StatusSnapshot& snapshot,
                              std::chrono::steady_clock::time_point now) {
  return ServiceStatusText(snapshot.activity, now, snapshot.home_page, snapshot.open_boxes);
}

// Only the first box's text is shown, without its title; with no box the line is "Starting".
std::string StartUpBoxStatus(const std::vector<std::pair<std::string, std::string>>& boxes) {
  if (boxes.empty()) return "Starting";
  std::string text = boxes.front().second;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "Start-up error box open, waiting for OK: " + text;
}

}  // namespace corvent::app
