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

// The local port of a bound socket.
std::uint16_t BoundPort(int fd);

// "Socket Error # <number>", CR LF, the system's description of the error.
std::string SocketErrorMessage(int error);

}  // namespace corvent::command_server
