// The kiosk's own HTTP server: one thread that accepts, one thread per connection from the
// first bytes of its request on (a thread may serve one connection after another), one request
// per connection.
//
// Threading: the handler runs on the connection's thread and must touch nothing of the
// window; it hands its effects to the main thread itself. Activate/Deactivate are called on
// the main thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "command_server/request_response.h"

namespace corvent::command_server {

class HttpServer {
 public:
  // While hold_accepting() is true (asked from the accepting thread, once a client waits), new
  // connections are not accepted and wait in the listen backlog; the owner uses it to bound
  // the work its handler hands on.
  HttpServer(std::uint16_t port, CommandGetHandler on_command_get,
             std::function<bool()> hold_accepting = {});
  ~HttpServer();  // deactivates
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Asked on the connection's thread for each accepted connection, before anything is read: a
  // peer it refuses is closed without an answer. Set before Activate; called from several
  // threads at once.
  using PeerCheck = std::function<bool(int socket, const sockaddr& peer, socklen_t length)>;
  void SetPeerCheck(PeerCheck check);

  // Binds every local IPv4 address on the port (backlog 15), or takes the socket that the
  // service manager handed over for it, and starts accepting. Throws
  // corvent::Failure with the user-facing message when the port cannot be bound.
  void Activate();
  // Stops accepting, closes every connection, waits at most 5000 ms for the connection
  // threads; throws corvent::Failure("Terminate Thread Timeout") past that.
  void Deactivate();
  bool Active() const;
  // The bound port (useful when constructed with port 0).
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvent::command_server
