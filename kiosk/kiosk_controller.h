// What the kiosk does, with no display: the frames it sends at start-up, on the poll timer and
// for a room card; the channel they go on; where the browser goes home; what a device byte and
// an HTTP request leave in the activity log. The window forwards its events here and shows
// what the controller asks of its view.
//
// Threading: every member runs on the main thread except CommandGet, which runs on the command
// server's connection threads and hands the request's effects over through the poster.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command_server/request_response.h"
#include "dispenser/channel.h"
#include "kiosk/kiosk_metrics.h"

namespace corvent::kiosk {

// What the controller needs of the window.
class KioskView {
 public:
  virtual ~KioskView() = default;
  // The text becomes the log's line 0. May throw; the controller then shows the failure.
  virtual void AddLogLine(const std::string& text) = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void ShowFailure(std::exception_ptr failure) = 0;
  // The dispenser channel chosen now: 0 the serial channel, 1 the TCP channel, anything else
  // none. Asked at every frame, never kept.
  virtual int ChannelChoice() const = 0;
};

// What the kiosk has seen of the dispenser since start.
struct DispenserActivity {
  struct Answer {
    std::chrono::steady_clock::time_point when;
    std::chrono::system_clock::time_point wall_clock;
  };
  std::optional<Answer> last_answer;
  std::uint64_t room_cards_sent = 0;      // room-card frames that reached the line
  std::uint64_t room_cards_not_sent = 0;  // refused, or dropped before they reached it
  std::string last_not_sent_because;
};

class KioskController {
 public:
  using Task = std::function<void()>;
  // bytes: what the task holds, for the queue's bound.
  using Poster = std::function<void(Task, std::size_t bytes)>;

  // The channels and the view must outlive the controller.
  KioskController(KioskView& view, dispenser::DispenserChannel* serial,
                  dispenser::DispenserChannel* tcp, std::string home_url);
  KioskController(const KioskController&) = delete;
  KioskController& operator=(const KioskController&) = delete;

  // Each event below shows its own failure through the view and returns.
  void Start();     // the start-up frame
  void PollTick();  // the poll frame
  void GoHome();    // the browser to the home address
  // Whether the window's start-up events send the view home: its first showing (a kiosk
  // compositor on a seat with no keyboard never activates the window, and the guest must not
  // face a blank view until the 100 s trip), and its first activation, unless that comes while
  // a load the kiosk started is still under way: it would only start the same load again.
  bool HomeWhenShown();
  bool HomeWhenActivated(bool kiosk_load_under_way);
  void RoomCard();  // the room-card frame
  void SerialData(dispenser::DispenserChannel& channel, std::uint16_t count);
  // A batch that ends in the trigger byte asks for another room card.
  void TcpData(dispenser::DispenserChannel& channel, std::uint16_t count);

  // One frame on the channel the view chooses now if it is open, otherwise dropped. Throws what
  // the channel throws.
  void SendCommand(std::uint8_t command);

  // On a connection thread: answers the request and posts its four log lines (each cut as the
  // log would keep it) and its room card, together, to the main thread. The connection never
  // waits for them.
  void CommandGet(const Poster& post, const command_server::RequestInfo& request,
                  command_server::ResponseInfo& response);

  // From now on, handed-over work still queued is dropped: the window is going away.
  void Stop() { stopped_ = true; }

  const std::string& home_url() const { return home_url_; }
  const DispenserActivity& activity() const { return *activity_; }
  // The counters of what passed through the controller; the rest is the window's to add.
  const KioskMetrics& metrics() const { return metrics_; }

 private:
  void Guarded(const std::function<void()>& handler);
  void NoteDeviceAnswer();
  void AddLogLine(const std::string& line);
  void AddByteLine(const std::string& line);

  KioskView& view_;
  dispenser::DispenserChannel* serial_;
  dispenser::DispenserChannel* tcp_;
  std::string home_url_;
  // Shared with the frames still on their way, which may hear their fate after the controller
  // is gone.
  std::shared_ptr<DispenserActivity> activity_ = std::make_shared<DispenserActivity>();
  KioskMetrics metrics_;
  bool stopped_ = false;
  bool shown_ = false;
  bool activated_ = false;
};

}  // namespace corvent::kiosk
