// The client side of one HTTP exchange on loopback, as a browser's page sends it: a new
// connection, one request with "Connection: close", the response read to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvent::bench {

std::string GetRequest(std::string_view target);

// The whole response, or nothing when the connection, the send or the receive failed or the
// limit passed.
std::optional<std::string> HttpExchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit);

// The status code of a response, 0 when it has no status line.
int StatusCode(std::string_view response);

// True when something accepts connections on 127.0.0.1:port (nothing is sent).
bool Accepts(std::uint16_t port);

}  // namespace corvent::bench
