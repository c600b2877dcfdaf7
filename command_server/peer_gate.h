// The HTTP server's door: which accepted connections are served. Served are this machine
// (loopback, and any of its own addresses, asked afresh for each connection so that addresses
// that come late at boot count) and the ranges the site allows; any other peer is closed
// unread, with one journal line per peer at most once a minute.
//
// Threading: Admits may be called from several connection threads at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command_server/peer_filter.h"
#include "common/journal_throttle.h"
#include "common/time_stamp.h"

namespace corvent::command_server {

class PeerGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kJournalInterval{1};
  // Refused peers remembered for the interval above; a flood from more addresses than this may
  // repeat a line, but never grows the kiosk's memory.
  static constexpr std::size_t kMaxRememberedPeers = 1024;

  // `is_own_address` and `journal` stand in for the machine's interfaces and standard error in
  // tests.
  explicit PeerGate(std::vector<AddressRange> allowed,
                    std::function<bool(const IpAddress&)> is_own_address = IsOwnAddress,
                    std::function<void(const std::string&)> journal = corvent::WriteJournalLine);

  // `socket` is the accepted connection (its own address is compared with the peer's).
  bool Admits(int socket, const sockaddr& peer, socklen_t length,
              Clock::time_point now = Clock::now());

  // Whether one of this machine's interfaces holds the address now.
  static bool IsOwnAddress(const IpAddress& address);

 private:
  bool FromThisMachine(int socket, const IpAddress& peer) const;
  void NoteRefusal(const IpAddress& peer, Clock::time_point now);

  const std::vector<AddressRange> allowed_;
  const std::function<bool(const IpAddress&)> is_own_address_;
  const std::function<void(const std::string&)> journal_;
  std::mutex mutex_;  // guards throttle_
  JournalThrottle throttle_{kJournalInterval, kMaxRememberedPeers};
};

}  // namespace corvent::command_server
