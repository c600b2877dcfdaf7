#include "kiosk/kiosk_controller.h"

#include <utility>

#include "command_server/routes.h"
#include "dispenser/frames.h"
#include "kiosk/log_line.h"

namespace corvent::kiosk {

KioskController::KioskController(KioskView& view, dispenser::DispenserChannel* serial,
                                 dispenser::DispenserChannel* tcp, std::string home_url)
    : view_(view), serial_(serial), tcp_(tcp), home_url_(std::move(home_url)) {}

void KioskController::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    view_.ShowFailure(std::current_exception());
  }
}

void KioskController::SendCommand(std::uint8_t command) {
  // rgKind is read at each frame, and the channel it chooses is selected once for it.
  dispenser::DispenserChannel* const line =
      dispenser::SelectChannel(view_.ChannelChoice(), serial_, tcp_);
  // What the line took, for the metrics: a dead line swallows the frame it was handed and says
  // so by failing the write.
  const auto count = [this, line, command](bool queued) {
    if (queued && line && line->WritesWork())
      ++metrics_.frames_sent[command];
    else
      ++metrics_.frames_dropped;
  };
  if (command != dispenser::kRoomCardCommand) {
    bool queued = false;
    try {
      queued = dispenser::SendCommandFrame(line, command);
    } catch (...) {
      count(false);
      throw;
    }
    count(queued);
    return;
  }
  // A room card counts as sent once its frame has reached the line, not when it was queued: a
  // failed line drops what waits.
  const auto not_sent = [](DispenserActivity& activity, std::string because) {
    ++activity.room_cards_not_sent;
    activity.last_not_sent_because = std::move(because);
  };
  const auto done = [weak = std::weak_ptr<DispenserActivity>(activity_),
                     not_sent](const std::optional<std::string>& dropped_because) {
    const auto activity = weak.lock();
    if (!activity) return;
    if (dropped_because)
      not_sent(*activity, *dropped_because);
    else
      ++activity->room_cards_sent;
  };
  bool queued = false;
  try {
    queued = dispenser::SendCommandFrame(line, command, done);
  } catch (const std::exception& e) {
    count(false);
    not_sent(*activity_, e.what());
    throw;
  }
  count(queued);
  if (!queued) {
    not_sent(*activity_, line == nullptr ? "no channel is chosen" : "the line is not open");
  }
}

void KioskController::Start() {
  Guarded([this] { SendCommand(dispenser::kStartupCommand); });
}

void KioskController::PollTick() {
  Guarded([this] { SendCommand(dispenser::kPollCommand); });
}

void KioskController::GoHome() {
  Guarded([this] { view_.Navigate(home_url_); });
}

bool KioskController::HomeWhenShown() {
  if (shown_ || activated_) return false;
  shown_ = true;
  return true;
}

bool KioskController::HomeWhenActivated(bool kiosk_load_under_way) {
  if (activated_) return false;
  activated_ = true;
  return !(shown_ && kiosk_load_under_way);
}

void KioskController::RoomCard() {
  Guarded([this] { SendCommand(dispenser::kRoomCardCommand); });
}

void KioskController::NoteDeviceAnswer() {
  activity_->last_answer =
      DispenserActivity::Answer{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  metrics_.last_byte_time_seconds =
      std::chrono::duration<double>(activity_->last_answer->wall_clock.time_since_epoch()).count();
}

void KioskController::AddLogLine(const std::string& line) {
  view_.AddLogLine(line);
  ++metrics_.log_lines;
}

void KioskController::AddByteLine(const std::string& line) {
  ++metrics_.bytes_received;  // taken from the channel, whether or not the log takes its line
  AddLogLine(line);
}

void KioskController::SerialData(dispenser::DispenserChannel& channel, std::uint16_t count) {
  Guarded([&] {
    NoteDeviceAnswer();
    dispenser::LogReceivedBatch(channel, count,
                                [this](const std::string& line) { AddByteLine(line); });
  });
}

void KioskController::TcpData(dispenser::DispenserChannel& channel, std::uint16_t count) {
  Guarded([&] {
    NoteDeviceAnswer();
    const auto last = dispenser::LogReceivedBatch(
        channel, count, [this](const std::string& line) { AddByteLine(line); });
    if (last && *last == dispenser::kRoomCardTrigger) SendCommand(dispenser::kRoomCardCommand);
  });
}

void KioskController::CommandGet(const Poster& post, const command_server::RequestInfo& request,
                                 command_server::ResponseInfo& response) {
  command_server::HandledRequest handled = command_server::HandleCommandGet(request, response);
  // Cut here, on the connection's thread, so a long body never waits in the queue whole.
  std::size_t bytes = 0;
  for (std::string& line : handled.log_lines) {
    line = BoundedLogLine(std::move(line));
    bytes += line.size();
  }
  // One task per request keeps its four lines together.
  post(
      [this, handled = std::move(handled)] {
        if (stopped_) return;
        ++metrics_.http_requests[static_cast<std::size_t>(handled.route)];
        if (handled.room_card) ++metrics_.room_card_requests;
        Guarded([&] {
          for (const std::string& line : handled.log_lines) AddLogLine(line);
          if (handled.room_card) SendCommand(dispenser::kRoomCardCommand);
        });
      },
      bytes);
}

}  // namespace corvent::kiosk
