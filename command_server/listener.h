// The listening socket of the server.
#pragma once

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace corvent::command_server {

// A blocking TCP socket listening on every local IPv4 address. SO_REUSEADDR is set:
// the server closes first, so its port holds TIME_WAIT sockets for a while after a burst,
// and a restarted kiosk must still bind; another listener on the port still makes it fail.
// Throws corvent::Failure with the user-facing message.
UniqueFd OpenListeningSocket(std::uint16_t port, int backlog);

struct ListeningSocket {
  UniqueFd fd;
  // Handed over by the service manager, which keeps listening on it after the kiosk ends: it
  // must never be shut down, only closed.
  bool inherited = false;
};

// The socket the service manager handed over for the port when there is one (see
// socket_activation.h), otherwise OpenListeningSocket's.
ListeningSocket ListeningSocketFor(std::uint16_t port, int backlog);

// The local port of a bound socket.
std::uint16_t BoundPort(int fd);

// "Socket Error # <number>", CR LF, the system's description of the error.
std::string SocketErrorMessage(int error);

}  // namespace corvent::command_server
