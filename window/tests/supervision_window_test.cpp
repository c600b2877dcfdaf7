// The kiosk under supervision, with a real window: the watchdog under an error box (the box's
// own loop keeps the pings going, so an open box is not taken for a hang), and the status line
// telling only what the kiosk knows.
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <atomic>
#include <memory>
#include <thread>

#include "command_server/http_server.h"
#include "service/service_status.h"
#include "service/service_supervision.h"
#include "service/tests/notify_receiver.h"
#include "tests/support/loopback_client.h"
#include "window/failure_report.h"
#include "window/main_window.h"
#include "window/tests/test_support.h"

namespace corvent::app {
namespace {

using corvent::testing::NotifyReceiver;
using corvent::testing::RecordingHttpServer;
using corvent::testing::RunUntil;
using namespace std::chrono_literals;

TEST(SupervisionUnderAnErrorBox, WatchdogPingsGoOnWhileTheBoxIsOpen) {
  const std::string address = "@corvent-box-test-" + std::to_string(::getpid());
  NotifyReceiver manager(address);
  auto socket = NotifySocket::Open(address);
  ASSERT_TRUE(socket);
  ServiceSupervision supervision(std::move(*socket), 100ms);
  Gtk::Window parent;
  parent.present();

  // The box opens from a timer's handler, as a failing tick's would; only its loop turns the
  // main context while the two checks below run.
  int open_at_start = -1, open_at_end = -1;
  std::size_t pings_at_start = 0, pings_at_end = 0;
  bool box_closed = false;
  Glib::signal_timeout().connect_once(
      [&] {
        ShowErrorBox(&parent, "Corvent", "Something went wrong");
        box_closed = true;
      },
      10);
  Glib::signal_timeout().connect_once(
      [&] {
        open_at_start = OpenBoxCount();
        pings_at_start = manager.Count("WATCHDOG=1");
      },
      300);
  Glib::signal_timeout().connect_once(
      [&] {
        open_at_end = OpenBoxCount();
        pings_at_end = manager.Count("WATCHDOG=1");
        DismissOpenBoxes();
      },
      1800);
  ASSERT_TRUE(RunUntil([&] { return box_closed; }, 20s));

  EXPECT_EQ(open_at_start, 1);
  EXPECT_EQ(open_at_end, 1);
  // 1.5 s at one ping per 100 ms; a loaded machine may lose a few.
  EXPECT_GE(pings_at_end - pings_at_start, 10u);
}

// What systemd is told, through its socket: room cards count once their frame reached the line
// (a dead line drops them, and the line says so), and the home page is loading until it has
// arrived, out of service when it cannot.
class SupervisedStatus : public WindowFixture {};

TEST_F(SupervisedStatus, TellsOnlyWhatTheKioskKnows) {
  const std::string address = "@corvent-status-test-" + std::to_string(::getpid());
  NotifyReceiver manager(address);
  auto socket = NotifySocket::Open(address);
  ASSERT_TRUE(socket);
  ServiceSupervision supervision(std::move(*socket), std::nullopt);
  const auto last_status = [&] {
    std::string last;
    for (const auto& message : manager.Collect()) {
      const auto at = message.text.find("STATUS=");
      if (at != std::string::npos) last = message.text.substr(at + 7);
    }
    return last;
  };
  const auto status_says = [&](const std::string& part) {
    return RunUntil([&] { return last_status().find(part) != std::string::npos; }, 20s);
  };

  // The home page takes a while to arrive.
  auto answer_home = std::make_shared<std::atomic<bool>>(false);
  home_ = std::make_unique<RecordingHttpServer>(0, [answer_home](const std::string&) {
    while (!*answer_home) std::this_thread::sleep_for(10ms);
    return RecordingHttpServer::Page("<html><body>home</body></html>");
  });
  description_.home_url = home_->url(kHomePath);
  description_.timer1_interval_ms = 3600 * 1000;  // no polls: only room cards reach the line
  auto& window = window_;
  auto& device = pty_;
  Build();
  supervision.Ready(
      [&] { return ServiceStatusText(window->Snapshot(), std::chrono::steady_clock::now()); });
  ASSERT_TRUE(status_says("; 0 room cards sent; home page not requested yet;"));

  window->ShowKiosk();
  ASSERT_TRUE(status_says("; home page loading;")) << last_status();
  *answer_home = true;
  ASSERT_TRUE(status_says("; home page loaded;")) << last_status();

  const std::uint16_t port = peer().IdHTTPServer1()->port();
  const auto room_card = [&] {
    return corvent::testing::Exchange(port, "GET /ROOMCARD HTTP/1.1\r\n\r\n").bytes;
  };
  room_card();
  ASSERT_TRUE(status_says("; 1 room card sent; home page loaded;")) << last_status();
  EXPECT_EQ(device.ReadAll(), 4u) << "the start-up frame and the room card";

  // The device's end of the line goes away: its frames are dropped, and not counted as sent.
  device.CloseMaster();
  room_card();
  ASSERT_TRUE(status_says("; 1 room card sent, 1 not sent (the line failed: Input/output error);"))
      << last_status();

  // The reservation server goes away: HOME gives the out-of-service page.
  home_.reset();
  TfrmCorvent::Click(*peer().Button2());
  ASSERT_TRUE(status_says("; home page out of service;")) << last_status();
  window.reset();
}

}  // namespace
}  // namespace corvent::app
