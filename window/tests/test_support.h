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
#include "tests/support/main_loop.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "window/description.h"
#include "window/main_window.h"
#include "window/panel.h"
#include "window/tests/test_peer.h"

namespace corvent::testing {

// Answers every request with a small page, or what the responder makes of its request line,
// and records each request line with its time.
class RecordingHttpServer {
 public:
  using Responder = std::function<std::string(const std::string& request_line)>;

  explicit RecordingHttpServer(std::uint16_t port = 0, Responder respond = {})
      : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const { return requests().size(); }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  static std::string Page(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Browsers open spare connections that may never carry a request: give up on them
      // soon, and at once when stopping.
      for (int waited = 0;
           request.find("\r\n\r\n") == std::string::npos && !stop_ && waited < 20;) {
        pollfd c{client, POLLIN, 0};
        const int ready = ::poll(&c, 1, 100);
        if (ready == 0) {
          ++waited;
          continue;
        }
        if (ready < 0) break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto line_end = request.find("\r\n");
      // Browsers also ask for an icon; only documents count.
      const std::string line = request.substr(0, line_end);
      if (!line.empty() && line.find("favicon") == std::string::npos) {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
        times_.push_back(std::chrono::steady_clock::now());
      }
      const std::string response =
          respond_ ? respond_(line) : Page("<html><body><h1>home</h1></body></html>");
      [[maybe_unused]] auto sent = ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  Responder respond_;
  std::thread thread_;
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
