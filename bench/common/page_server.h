// The reservation application's stand-in on loopback: every GET gets the same small check-in
// page as text/html (a browser shows it rather than downloading it). It records the target of
// every request so a benchmark can tell when a browser has asked for its page.
//
// Threading: one thread serves every connection from a poll loop; Count may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"

namespace corvent::bench {

class PageServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port). Throws std::runtime_error when it cannot.
  explicit PageServer(std::uint16_t port);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& target) const;
  // Requests so far whose target is exactly this.
  std::size_t Count(const std::string& target) const;
  // When the target was first asked for. The page asks for "/painted" followed by its own
  // query once it has been painted.
  std::optional<std::chrono::steady_clock::time_point> First(const std::string& target) const;

 private:
  void Serve();

  UniqueFd listener_;
  UniqueFd wake_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvent::bench
