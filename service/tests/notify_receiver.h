// The service manager's end of the notification socket, for tests: a datagram socket that
// records each message with the time it came.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvent::testing {

class NotifyReceiver {
 public:
  struct Message {
    std::chrono::steady_clock::time_point when;
    std::string text;
  };

  // address: a path, or '@' and an abstract name, as $NOTIFY_SOCKET gives it.
  explicit NotifyReceiver(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    socklen_t length;
    if (address[0] == '@') {
      std::memcpy(at.sun_path + 1, address.data() + 1, address.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    } else {
      ::unlink(address.c_str());
      std::memcpy(at.sun_path, address.data(), address.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) == 0;
  }
  ~NotifyReceiver() {
    ::close(fd_);
    if (address_[0] != '@') ::unlink(address_.c_str());
  }
  bool bound() const { return bound_; }

  // Takes what has arrived; everything taken so far stays in messages().
  const std::vector<Message>& Collect() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0)
      messages_.push_back({std::chrono::steady_clock::now(), std::string(buffer, n)});
    return messages_;
  }
  const std::vector<Message>& messages() const { return messages_; }
  std::size_t Count(const std::string& text) {
    std::size_t count = 0;
    for (const auto& m : Collect()) count += m.text == text;
    return count;
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<Message> messages_;
};

}  // namespace corvent::testing
