/*
 * Speaks the client side of the service manager's notification protocol. The environment is taken
 * first, as plain strings; its socket address then goes to NotifySocket::Open and its watchdog
 * values to WatchdogPingInterval. Nothing here keeps a timer or retries a message that was
 * refused: the caller decides when to send and whether to send again.
 */
#include "service/service_notifier.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/decimal.h"

namespace corvent::app {

ServiceEnvironment TakeServiceEnvironment() {
  ServiceEnvironment taken;
  const auto take = [](const char* name, std::string& into) {
    // Copied before the unsetenv, after which the pointer from getenv may no longer be used.
    if (const char* value = std::getenv(name)) into = value;
    ::unsetenv(name);
  };
  take("NOTIFY_SOCKET", taken.notify_socket);
  take("WATCHDOG_USEC", taken.watchdog_usec);
  take("WATCHDOG_PID", taken.watchdog_pid);
  return taken;
}

std::optional<NotifySocket> NotifySocket::Open(std::string_view address) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  socklen_t length = 0;
  // At least two characters, so a lone '@' or '/' is refused as having no name.
  if (address.size() >= 2 && address.front() == '@') {
    // Abstract: a leading NUL, then the name, with no terminator counted.
    const std::string_view name = address.substr(1);
    if (name.size() > sizeof to.sun_path - 1) return std::nullopt;
    std::memcpy(to.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else if (address.size() >= 2 && address.front() == '/') {
    // One byte is kept for the terminator, which the zeroed sun_path already holds. A NUL inside
    // the address would cut the path short, so it is refused.
    if (address.size() > sizeof to.sun_path - 1 || address.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    std::memcpy(to.sun_path, address.data(), address.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  } else {
    return std::nullopt;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::nullopt;
  return NotifySocket(std::move(fd), to, length);
}

bool NotifySocket::Send(std::string_view message) const {
  // A manager that does not read must never stall the main loop: the next ping or status
  // tries again.
  for (;;) {
    // The address goes with each datagram and the socket is never connected, so a manager that
    // binds its path anew is reached by the next message.
    const ssize_t sent =
        ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), address_length_);
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

std::optional<std::chrono::milliseconds> WatchdogPingInterval(const char* watchdog_usec,
                                                              const char* watchdog_pid, pid_t self,
                                                              pid_t parent) {
  const auto usec = ParseDecimal<std::uint64_t>(watchdog_usec);
  if (!usec || *usec == 0) return std::nullopt;
  // No WATCHDOG_PID, null or empty, means the watchdog is meant for whoever has the variables.
  if (watchdog_pid != nullptr && *watchdog_pid != '\0') {
    const auto pid = ParseDecimal<pid_t>(watchdog_pid);
    if (!pid || *pid <= 0 || (*pid != self && *pid != parent)) return std::nullopt;
  }
  // Pinging more often than asked is harmless; an hour keeps the timer's period in range.
  constexpr std::uint64_t kShortestIntervalUsec = 1'000'000;
  constexpr std::uint64_t kLongestPingUsec = 3'600'000'000;
  // 30 s (30000000) gives a ping every 15000 ms; 3 h would give 1.5 h and is cut to 3600000 ms.
  const std::uint64_t half_usec =
      std::min(std::max(*usec, kShortestIntervalUsec) / 2, kLongestPingUsec);
  return std::chrono::milliseconds(half_usec / 1000);
}

}  // namespace corvent::app
