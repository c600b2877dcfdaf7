// A web server on loopback standing in for the reservation application: every GET gets a small
// check-in page as text/html (a browser shows it rather than downloading it), or what the
// responder makes of the request line. It records each request line with its time, so a test
// or a benchmark can tell when and how often a browser asked for a page.
//
// Threading: one thread serves every connection from a poll loop, calling the responder there;
// the other members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace corvent::testkit {

class PageServer {
 public:
  // Makes a whole response from a request line, such as "GET /home HTTP/1.1".
  using Responder = std::function<std::string(const std::string& request_line)>;
  using Clock = std::chrono::steady_clock;

  // Listens on 127.0.0.1:port (0: any free port). Throws std::runtime_error when it cannot.
  explicit PageServer(std::uint16_t port = 0, Responder respond = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // A 200 (or `status`) response carrying `body` as text/html, closing the connection.
  static std::string Page(const std::string& body, const std::string& status = "200 OK");

  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& target) const;
  // Request lines so far, in order, and when each came; a browser's icon requests are left out.
  std::vector<std::string> Requests() const;
  std::vector<Clock::time_point> Times() const;
  // Requests so far whose target is exactly this.
  std::size_t Count(const std::string& target) const;
  // When the target was first asked for. The built-in page asks for "/painted" followed by its
  // own query once it has been painted.
  std::optional<Clock::time_point> First(const std::string& target) const;

 private:
  void Serve();
  void Record(const std::string& line);

  UniqueFd listener_;
  UniqueFd wake_;
  std::uint16_t port_ = 0;
  Responder respond_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<Clock::time_point> times_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvent::testkit
