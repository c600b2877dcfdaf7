// A pseudo-terminal standing in for the dispenser, for tests, tools and benchmarks alike: the
// master is the device's end, the slave the line the kiosk opens. Both ends are raw. Whoever
// opens one keeps the slave open too, so the master never sees the line hang up between the
// kiosk's opens.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace corvent::testkit {

struct Pty {
  UniqueFd master;  // non-blocking
  UniqueFd slave;
  std::string slave_path;
};

// Throws std::runtime_error, with the system's reason, when the machine gives none.
Pty OpenRawPty(bool nonblocking_slave = false);

// Links `link` to `target`, replacing an old symbolic link there but nothing else. Throws
// std::runtime_error, with the reason, when that cannot be done.
void LinkReplacingOldLink(const std::string& target, const std::string& link);
// Removes the link only while it still leads to `target`, not one made since by another.
void RemoveLinkTo(const std::string& target, const std::string& link);

}  // namespace corvent::testkit
