/*
 * Gets the listening TCP socket: ListeningSocketFor takes an inherited one for the port when there
 * is one and otherwise has OpenListeningSocket make it, whose failing system calls become a thrown
 * Failure.
 */
#include "command_server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "command_server/socket_activation.h"
#include "common/failure.h"

namespace corvent::command_server {
namespace {

[[noreturn]] void ThrowSocketFailure(int error) {
  // bind or listen can report a taken port, which gets its own failure name and text.
  if (error == EADDRINUSE) {
    throw Failure("ESocketBindError", "Could not bind socket. Address and port are already in use.",
                  error);
  }
  throw Failure("ESocketError", SocketErrorMessage(error), error);
}

}  // namespace

UniqueFd OpenListeningSocket(std::uint16_t port, int backlog) {
  // SOCK_CLOEXEC closes the descriptor on exec, so a program started later cannot keep the port
  // open.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) ThrowSocketFailure(errno);
  const int on = 1;
  // Has to precede bind, which is the call that consults the option.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ThrowSocketFailure(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    ThrowSocketFailure(errno);
  }
  return fd;
}

ListeningSocket ListeningSocketFor(std::uint16_t port, int backlog) {
  if (auto inherited = InheritedListener(port)) return {std::move(*inherited), true};
  return {OpenListeningSocket(port, backlog), false};
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Returns 0 on failure. A socket opened on port 0 gives the port the system picked.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string SocketErrorMessage(int error) {
  return "Socket Error # " + std::to_string(error) + "\r\n" +
         std::generic_category().message(error);
}

}  // namespace corvent::command_server
