// Real parts for window tests: a loopback HTTP server that records what it is asked, a
// pseudo-terminal standing in for the dispenser, a main loop driven until a condition or
// through a window's frames, one kiosk window on a scratch folder, and what only tests reach
// of that window.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/widget.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiosk/kiosk_controller.h"
#include "mainloop/main_thread_queue.h"
#include "testkit/page_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "window/description.h"
#include "window/main_window.h"
#include "window/panel.h"
#include "window/tests/test_peer.h"

namespace corvent::testing {

// Answers every request with a small home page, or what the responder makes of its request
// line, and records each request line with its time.
class RecordingHttpServer : public testkit::PageServer {
 public:
  explicit RecordingHttpServer(std::uint16_t port = 0, Responder respond = {})
      : PageServer(
            port, respond ? std::move(respond) : [](const std::string&) {
              return Page("<html><body><h1>home</h1></body></html>");
            }) {}
  std::string url(const std::string& path) const { return Url(path); }
  std::vector<std::string> requests() const { return Requests(); }
  std::size_t count() const { return Requests().size(); }
  std::vector<Clock::time_point> times() const { return Times(); }
};

// Runs the main loop through `count` frames of the widget's frame clock, so that what was asked
// of the widget before has been laid out and drawn; false if the frames did not come in time.
// The widget must be on the screen.
inline bool RunFrames(Gtk::Widget& widget, int count = 3) {
  auto ticks = std::make_shared<int>(0);
  const guint id = widget.add_tick_callback(
      [ticks, count](const Glib::RefPtr<Gdk::FrameClock>&) { return ++*ticks < count; });
  const bool done = RunUntil([&] { return *ticks >= count; });
  if (!done) widget.remove_tick_callback(id);
  return done;
}

}  // namespace corvent::testing

namespace corvent::app {

// One kiosk window per test, against a pseudo-terminal as the dispenser and a loopback server
// as the reservation application, with its settings file in a scratch folder.
class WindowFixture : public ::testing::Test {
 protected:
  static constexpr char kHomePath[] = "/resv_statuses/check_resv";

  WindowFixture() {
    description_.home_url = home_->url(kHomePath);
    description_.serial_device = pty_.slave_path();
    description_.device_address = "127.0.0.1";
    description_.http_port = 0;
    description_.settings_path = std::filesystem::path(dir_.path()) / "Corvent.ini";
  }
  void TearDown() override { window_.reset(); }

  TfrmCorvent& Build() {
    window_ = std::make_unique<TfrmCorvent>(description_);
    return *window_;
  }
  // Shows the built window and waits until it is on the screen with its panel laid out.
  void Show() {
    window_->ShowKiosk();
    ASSERT_TRUE(corvent::testing::RunUntil(
        [&] { return window_->get_mapped() && peer().Panel1()->get_height() > 0; }));
  }
  TfrmCorvent& BuildAndShow() {
    Build();
    Show();
    return *window_;
  }
  TfrmCorventTestPeer peer() { return TfrmCorventTestPeer(*window_); }

  corvent::testing::TempDir dir_;
  std::unique_ptr<corvent::testing::RecordingHttpServer> home_ =
      std::make_unique<corvent::testing::RecordingHttpServer>();
  corvent::testing::PtyPair pty_;
  WindowDescription description_;
  std::unique_ptr<TfrmCorvent> window_;
};

}  // namespace corvent::app
