// The window's stored description: every site value of the kiosk. The program builds it from
// the values compiled in (BuiltInDescription) and the command line's options; tests build their
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "command_server/peer_filter.h"
#include "window/web_recovery.h"

namespace corvent::app {

struct WindowDescription {
  std::string home_url;        // edURL's text
  std::string serial_device;   // ApdComPort1
  std::string device_address;  // ApdComPortx and rgKind's second item
  std::string device_port = "1621";
  std::uint16_t http_port = 80;  // IdHTTPServer1
  // Peers IdHTTPServer1 serves besides this machine itself.
  std::vector<command_server::AddressRange> allow_from;
  // Origins WebBrowser1 shows as top pages, and origins whose documents may ask for a room
  // card, besides the home address's own.
  std::vector<std::string> page_origins;
  std::vector<std::string> dispense_origins;
  std::filesystem::path settings_path;  // JvAppIniFileStorage1
  unsigned timer1_interval_ms = 1000;
  unsigned timer2_interval_ms = 100000;
  int rg_kind_item_index = 0;
  unsigned web_memory_limit_mib = kWebProcessMemoryLimitMiB;  // WebBrowser1's web process
  std::chrono::milliseconds web_memory_poll = kWebProcessMemoryPoll;
  std::filesystem::path metrics_file;  // none: no metrics are written
};

// The site values compiled in. The settings file's place is left empty: it is found only once
// the command line has been accepted.
WindowDescription BuiltInDescription();

}  // namespace corvent::app
