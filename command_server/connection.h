// Serving the one request of an accepted connection, on the calling thread: read the
// request within the time limit, call the handler, write the response, and leave the
// connection to be closed, after reading and dropping, within bounds, whatever the client sent
// beyond its request (which a plain close would answer with a reset). A request that cannot
// be read, or has another method, gets no response and never reaches the handler. A client
// that goes away ends the connection quietly.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "command_server/http_server.h"
#include "command_server/limits.h"

namespace corvent::command_server {

// `fd` is a non-blocking socket (accepted so, which spares a call per connection); it stays
// open and owned by the caller, who closes it afterwards. `stopping` turns an end of input into a
// stop rather than the end of a POST body, so a server shutting connections down never feeds a cut
// request to the handler. The request's time limit counts from `accepted`.
void ServeConnection(
    int fd, const std::string& remote_ip, const CommandGetHandler& handler,
    const ConnectionLimits& limits, const std::atomic<bool>& stopping,
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());

}  // namespace corvent::command_server
