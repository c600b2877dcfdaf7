// The kiosk's side of the service manager's notification protocol: readiness, watchdog pings
// and status lines, each message one datagram on the Unix socket named by $NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"

namespace corvent::app {

class NotifySocket {
 public:
  // A socket for the address: a file system path, or '@' followed by an abstract name. None
  // when the address has another form or does not fit, or no socket can be made.
  static std::optional<NotifySocket> Open(std::string_view address);

  // One message, one datagram. Never waits: false when the manager cannot take it now.
  bool Send(std::string_view message) const;

 private:
  NotifySocket(UniqueFd fd, const sockaddr_un& address, socklen_t length)
      : fd_(std::move(fd)), address_(address), address_length_(length) {}

  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
};

// What the service manager put in the kiosk's environment; empty for a variable not set.
struct ServiceEnvironment {
  std::string notify_socket, watchdog_usec, watchdog_pid;
};

// Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID and removes them from the
// environment, so that no child of the kiosk (the browser engine's processes) can say ready or
// ping the watchdog in its name. Call once, at the start of main, before any thread or child is
// started.
ServiceEnvironment TakeServiceEnvironment();

// How often to ping the watchdog: half of $WATCHDOG_USEC, an interval under a second taken as a
// second (shorter would keep the main loop busy pinging), and at most an hour. None when
// no watchdog is asked for, the value is not a positive number of microseconds, or
// $WATCHDOG_PID names another process than this one or its parent (the launcher that the
// manager started, cage, passes its environment down to the kiosk).
std::optional<std::chrono::milliseconds> WatchdogPingInterval(const char* watchdog_usec,
                                                              const char* watchdog_pid, pid_t self,
                                                              pid_t parent);

}  // namespace corvent::app
