// The kiosk under the supervision of the service manager that started it (systemd): it says
// when it is ready, pings the watchdog and keeps a status line up to date.
//
// Threading: everything runs on the main thread, from sources on the default main context.
// A main loop that stops turning therefore stops the pings, while an error box's nested loop,
// which turns the same context, keeps them going.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/service_notifier.h"

namespace corvent::app {

// The periodic sources supervision runs on: the default main context's by default; tests step
// a fake one through time instead of waiting on the real clock.
class Periodic {
 public:
  virtual ~Periodic() = default;
  // Calls `tick` every `period` from now on, until the connection is disconnected.
  virtual sigc::connection Every(std::chrono::milliseconds period, std::function<void()> tick) = 0;

  // Timeouts on the default main context.
  static Periodic& MainLoop();
};

class ServiceSupervision {
 public:
  static constexpr std::chrono::seconds kStatusPeriod{1};

  // From what the manager put in the environment; none when no manager listens. A watchdog
  // meant for another process is not pinged, and the journal says so.
  static std::unique_ptr<ServiceSupervision> FromEnvironment(const ServiceEnvironment& taken);

  // Pings the watchdog every ping_interval from now on, when one is given. `periodic` must
  // outlive this.
  ServiceSupervision(NotifySocket socket, std::optional<std::chrono::milliseconds> ping_interval,
                     Periodic& periodic = Periodic::MainLoop());
  ~ServiceSupervision();
  ServiceSupervision(const ServiceSupervision&) = delete;
  ServiceSupervision& operator=(const ServiceSupervision&) = delete;

  // READY=1 with the first status line, then the status line at most once a status period and
  // only when it changed. A message the manager could not take is sent again at the next period.
  // Called again, it sends no second READY=1 and takes its status line from the new function.
  void Ready(std::function<std::string()> status);
  // STOPPING=1; the status is no longer asked for.
  void Stopping();

 private:
  void SendStatus();

  NotifySocket socket_;
  Periodic& periodic_;
  std::function<std::string()> status_;
  bool ready_pending_ = false;
  bool ready_sent_ = false;
  std::optional<std::string> last_status_;
  sigc::connection watchdog_;
  sigc::connection status_timer_;
};

}  // namespace corvent::app
