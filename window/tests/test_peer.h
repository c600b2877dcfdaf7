// The one door by which tests and benchmarks reach inside the window: its components, its
// controller and its queue. The window itself offers them nothing beyond its handlers and its
// snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kiosk/kiosk_controller.h"
#include "mainloop/main_thread_queue.h"
#include "window/main_window.h"

namespace corvent::app {

class TfrmCorventTestPeer {
 public:
  explicit TfrmCorventTestPeer(TfrmCorvent& window) : window_(window) {}

  // The components, each empty before it is created and once it is destroyed.
  std::unique_ptr<dispenser::SerialChannel>& ApdComPort1() { return window_.ApdComPort1; }
  std::unique_ptr<Timer>& Timer1() { return window_.Timer1; }
  std::unique_ptr<WebBrowser>& WebBrowser1() { return window_.WebBrowser1; }
  std::unique_ptr<Panel>& Panel1() { return window_.Panel1; }
  std::unique_ptr<ActivityLogView>& ListBox1() { return window_.ListBox1; }
  std::unique_ptr<Gtk::Button>& Button1() { return window_.Button1; }
  std::unique_ptr<Gtk::Button>& Button2() { return window_.Button2; }
  std::unique_ptr<dispenser::TcpChannel>& ApdComPortx() { return window_.ApdComPortx; }
  std::unique_ptr<RadioGroup>& rgKind() { return window_.rgKind; }
  std::unique_ptr<command_server::HttpServer>& IdHTTPServer1() { return window_.IdHTTPServer1; }
  std::unique_ptr<AppEvents>& JvAppEvents1() { return window_.JvAppEvents1; }
  std::unique_ptr<FormStorage>& JvFormStorage1() { return window_.JvFormStorage1; }
  std::unique_ptr<settings::IniFileStorage>& JvAppIniFileStorage1() {
    return window_.JvAppIniFileStorage1;
  }
  std::unique_ptr<Timer>& Timer2() { return window_.Timer2; }
  std::unique_ptr<Gtk::Entry>& edURL() { return window_.edURL; }

  // One frame on the channel that rgKind chooses now, as the handlers send it; throws what the
  // channel throws.
  void SendDispenserCommand(std::uint8_t command) { window_.kiosk_->SendCommand(command); }
  // A task for the main loop, as a request hands its work over.
  void QueueOnMainThread(MainThreadQueue::Task task) { window_.queue_->Post(std::move(task)); }
  const kiosk::KioskController& controller() const { return *window_.kiosk_; }
  const std::string& title_text() const { return window_.title_; }
  double scale() const { return window_.scale_; }

 private:
  TfrmCorvent& window_;
};

}  // namespace corvent::app
