// TfrmCorvent: the kiosk's one window. It owns every component, builds the widgets and forwards
// events to the kiosk controller, whose view it is; what the kiosk does is the controller's.
//
// Threading: everything here runs on the main thread, except the HTTP request handler, which
// runs on the server's connection threads and reaches the window only through the main-thread
// queue.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kiosk/kiosk_controller.h"
#include "kiosk/status_snapshot.h"
#include "mainloop/main_thread_queue.h"
#include "mainloop/timer.h"
#include "window/description.h"

namespace corvent::dispenser {
class DispenserChannel;
class SerialChannel;
class TcpChannel;
}  // namespace corvent::dispenser
namespace corvent::command_server {
class HttpServer;
}  // namespace corvent::command_server
namespace corvent::settings {
class IniFileStorage;
}

namespace corvent::app {

class ActivityLogView;
class Panel;
class WebBrowser;

// rgKind: the hidden choice of dispenser channel, read at every frame sent.
class RadioGroup : public Gtk::Box {
 public:
  RadioGroup(const std::string& first, const std::string& second, int item_index);
  int ItemIndex() const;
  void SetItemIndex(int index);

 private:
  Gtk::CheckButton items_[2];
};

// Components with no behaviour of their own; they keep their places in the window's life.
struct AppEvents {};
struct FormStorage {};

class TfrmCorventTestPeer;

class TfrmCorvent : public Gtk::Window, public kiosk::KioskView {
 public:
  // Builds the window as its description says, in the design's order. A failure while it is
  // built (other than the serial port's, which the error box reports) is thrown, with every
  // component already created released again.
  explicit TfrmCorvent(const WindowDescription& description);
  ~TfrmCorvent() override;

  // The log's one operation: the text becomes line 0, selected and in view.
  void AddLogLine(const std::string& text) override;
  void Navigate(const std::string& url) override;
  void ShowFailure(std::exception_ptr failure) override;
  // rgKind's ItemIndex as it is now.
  int ChannelChoice() const override;

  // A click by code: the same path as a user's click, whatever the button's state.
  static void Click(Gtk::Button& button);

  // What a close request from the window system does.
  void SetOnCloseRequest(std::function<void()> on_close_request) {
    on_close_request_ = std::move(on_close_request);
  }

  // Shows the window covering the whole monitor; showing it sends the view home, and so does
  // its first activation unless the view is still loading what the showing asked for.
  void ShowKiosk();

  // Event handlers, each the one its event calls. They forward to the controller, which is the
  // one guard of every event: a failure reaches the error box through ShowFailure.
  // IdHTTPServer1CommandGet runs on a connection thread and touches nothing of the window: the
  // server holds it bound to the queue's poster and the controller.
  void Button1Click();
  void FormCreate();
  void ApdComPort1TriggerAvail(dispenser::DispenserChannel& cp, std::uint16_t count);
  void Timer1Timer();
  void Button2Click();
  void ApdComPortxTriggerAvail(dispenser::DispenserChannel& cp, std::uint16_t count);
  static void IdHTTPServer1CommandGet(const MainThreadQueue::Poster& queue,
                                      kiosk::KioskController* kiosk,
                                      const command_server::RequestInfo& request,
                                      command_server::ResponseInfo& response);
  void Timer2Timer();
  void FormActivate();

  // All that the status line and the metrics see of the window, as it is now.
  kiosk::StatusSnapshot Snapshot() const;

 private:
  friend class TfrmCorventTestPeer;

  // Components, each held here once: empty before it is created and once it is destroyed.
  std::unique_ptr<dispenser::SerialChannel> ApdComPort1;
  std::unique_ptr<Timer> Timer1;
  std::unique_ptr<WebBrowser> WebBrowser1;
  std::unique_ptr<Panel> Panel1;
  std::unique_ptr<ActivityLogView> ListBox1;
  std::unique_ptr<Gtk::Button> Button1;
  std::unique_ptr<Gtk::Button> Button2;
  std::unique_ptr<dispenser::TcpChannel> ApdComPortx;
  std::unique_ptr<RadioGroup> rgKind;
  std::unique_ptr<command_server::HttpServer> IdHTTPServer1;
  std::unique_ptr<AppEvents> JvAppEvents1;
  std::unique_ptr<FormStorage> JvFormStorage1;
  std::unique_ptr<settings::IniFileStorage> JvAppIniFileStorage1;
  std::unique_ptr<Timer> Timer2;
  std::unique_ptr<Gtk::Entry> edURL;

  void DestroyComponents();

  std::string title_;
  double scale_ = 1.0;
  std::unique_ptr<kiosk::KioskController> kiosk_;
  std::function<void()> on_close_request_;
  std::unique_ptr<MainThreadQueue> queue_;
  std::unique_ptr<Gtk::Box> client_;
};

}  // namespace corvent::app
