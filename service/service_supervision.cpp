/*
 * Keeps the service manager informed from timers on the main loop. FromEnvironment opens the
 * socket and works out the ping interval; the constructor starts the pings, Ready starts the
 * status line and Stopping ends it. Ping and status timers are separate, so the watchdog is fed
 * before Ready and after Stopping, until the object is destroyed.
 */
#include "service/service_supervision.h"

#include <glibmm/main.h>
#include <unistd.h>

#include <string>

#include "common/time_stamp.h"

namespace corvent::app {

std::unique_ptr<ServiceSupervision> ServiceSupervision::FromEnvironment(
    const ServiceEnvironment& taken) {
  if (taken.notify_socket.empty()) return nullptr;
  auto socket = NotifySocket::Open(taken.notify_socket);
  if (!socket) {
    WriteJournalLine("warning: unusable NOTIFY_SOCKET " + taken.notify_socket);
    return nullptr;
  }
  const char* usec = taken.watchdog_usec.empty() ? nullptr : taken.watchdog_usec.c_str();
  const pid_t self = ::getpid(), parent = ::getppid();
  const auto interval = WatchdogPingInterval(usec, taken.watchdog_pid.c_str(), self, parent);
  // Without pings the manager would end the kiosk at every watchdog interval, unexplained.
  if (!interval && WatchdogPingInterval(usec, nullptr, self, parent)) {
    WriteJournalLine("warning: WATCHDOG_PID " + taken.watchdog_pid + " names neither the kiosk (" +
                     std::to_string(self) + ") nor its parent (" + std::to_string(parent) +
                     "): the watchdog is not pinged");
  }
  return std::make_unique<ServiceSupervision>(std::move(*socket), interval);
}

Periodic& Periodic::MainLoop() {
  struct MainLoopPeriodic : Periodic {
    sigc::connection Every(std::chrono::milliseconds period, std::function<void()> tick) override {
      return Glib::signal_timeout().connect(
          [tick = std::move(tick)] {
            tick();
            return true;
          },
          static_cast<unsigned>(period.count()));
    }
  };
  // Static, so it outlives a ServiceSupervision that keeps a reference to it.
  static MainLoopPeriodic main_loop;
  return main_loop;
}

ServiceSupervision::ServiceSupervision(NotifySocket socket,
                                       std::optional<std::chrono::milliseconds> ping_interval,
                                       Periodic& periodic)
    : socket_(std::move(socket)), periodic_(periodic) {
  if (ping_interval)
    watchdog_ = periodic_.Every(*ping_interval, [this] { socket_.Send("WATCHDOG=1"); });
}

ServiceSupervision::~ServiceSupervision() {
  // Both callbacks hold this, so neither may fire once the object is gone.
  watchdog_.disconnect();
  status_timer_.disconnect();
}

void ServiceSupervision::Ready(std::function<std::string()> status) {
  status_ = std::move(status);
  // Once said, READY=1 stays said: a later call only changes what the status line tells.
  ready_pending_ = !ready_sent_;
  SendStatus();
  // A second Ready() would otherwise leave two timers sending the status.
  status_timer_.disconnect();
  status_timer_ = periodic_.Every(kStatusPeriod, [this] { SendStatus(); });
}

void ServiceSupervision::Stopping() {
  status_timer_.disconnect();
  // SendStatus() returns early on an empty function, so no status follows STOPPING=1.
  status_ = nullptr;
  socket_.Send("STOPPING=1");
}

void ServiceSupervision::SendStatus() {
  if (!status_) return;
  const std::string status = status_();
  if (ready_pending_) {
    // Both fields go in one datagram, so readiness never arrives without its status. The flags
    // change only once it is sent; until then each tick tries again with a fresh status.
    if (socket_.Send("READY=1\nSTATUS=" + status)) {
      ready_pending_ = false;
      ready_sent_ = true;
      last_status_ = status;
    }
  } else if (status != last_status_ && socket_.Send("STATUS=" + status)) {
    // Remembered only after a successful send, so a refused line still counts as changed at the
    // next tick.
    last_status_ = status;
  }
}

}  // namespace corvent::app
