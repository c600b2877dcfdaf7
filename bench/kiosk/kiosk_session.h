// One run of the real kiosk program for a benchmark, with everything it talks to on this
// machine: the reservation page on loopback, and the dispenser on a pseudo-terminal at the
// serial device path the program was built with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bench/common/process.h"
#include "bench/common/pty_device.h"
#include "testkit/page_server.h"

namespace corvent::bench {

using testkit::PageServer;

// The site values the kiosk under test was built with.
struct Site {
  std::string program;
  std::string serial_device;
  std::uint16_t http_port = 0;
  std::uint16_t page_port = 0;
  std::string home_target;  // path and query of the home address
};

// Reads the values compiled into this benchmark from the kiosk's build. Throws
// std::runtime_error unless the home address is on 127.0.0.1, so a benchmark never reaches
// past this machine.
Site BuiltSite();

class KioskSession {
 public:
  // Starts the page server, the device (with these answers) and then the kiosk, whose output
  // goes to work_dir/kiosk.log.
  KioskSession(const Site& site, const std::string& work_dir,
               std::map<std::uint8_t, Bytes> answers);
  ~KioskSession();  // the kiosk first (an orderly close), then the device and the page server

  // Waits until the kiosk has asked for its home page, sent its start-up frame and accepts
  // connections, then lets the page settle. Throws std::runtime_error when the kiosk ends or
  // the limit passes.
  void WaitReady(std::chrono::seconds limit);
  // Waits until the kiosk has read every device byte and its CPU use is back to idle.
  void WaitQuiet(std::chrono::seconds limit);

  pid_t pid() const { return kiosk_->pid(); }
  // Right before the kiosk's process was started.
  std::chrono::steady_clock::time_point started() const { return started_; }
  bool Running() { return kiosk_->Running(); }
  const Site& site() const { return site_; }
  PageServer& pages() { return *pages_; }
  PtyDevice& device() { return *device_; }
  const std::string& log_path() const { return log_path_; }

 private:
  Site site_;
  std::string log_path_;
  std::unique_ptr<PageServer> pages_;
  std::unique_ptr<PtyDevice> device_;
  std::unique_ptr<ChildProcess> kiosk_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace corvent::bench
