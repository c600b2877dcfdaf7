// Real parts for window tests: a loopback HTTP server that records what it is asked, a
// pseudo-terminal standing in for the dispenser, and a main loop driven until a condition.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <glibmm/main.h>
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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/main_loop.h"
#include "tests/support/pty_pair.h"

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

}  // namespace corvent::testing
