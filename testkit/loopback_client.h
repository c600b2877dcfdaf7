// A client on 127.0.0.1 with deadlines on every wait, so a wrong server fails a test (or a
// benchmark's exchange) instead of hanging it. No Nagle delay: what is sent goes out at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace corvent::testkit {

inline constexpr std::chrono::seconds kGenerousWait{30};

struct Received {
  std::string bytes;
  bool ended = false;  // the server closed (or reset) the connection before the deadline
};

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port);

  // Sends what it can; a server that closes early is not an error here. True when every byte
  // was taken, false once the server stops taking them or the wait is over.
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads until the server ends the connection or the deadline passes.
  Received ReadToEnd(std::chrono::milliseconds wait = kGenerousWait);
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// One whole exchange: connect, send, optionally half-close, read to the end.
Received Exchange(std::uint16_t port, std::string_view request, bool half_close = false);

// A socket listening on a free port of 127.0.0.1 (backlog 1), for a test playing a peer that
// the code under test connects to. Throws when the machine gives none.
class LoopbackListener {
 public:
  LoopbackListener();
  int fd() const { return fd_.get(); }
  // The port, as an address's text takes it.
  const std::string& port() const { return port_; }
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  std::string port_;
};

}  // namespace corvent::testkit
