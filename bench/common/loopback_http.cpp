/*
 * Sends one request over a new loopback connection and gives back the raw response, from which
 * StatusCode can pick the code. The request asks the server to close, since that close is what
 * marks the response complete.
 */
#include "bench/common/loopback_http.h"

#include <utility>

#include "testkit/loopback_client.h"

namespace corvent::bench {

std::string GetRequest(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: corvent-bench\r\nConnection: close\r\n\r\n";
}

std::optional<std::string> HttpExchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit) {
  testkit::LoopbackClient client(port);
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  testkit::Received response = client.ReadToEnd(limit);
  // Bytes received before the limit are dropped, so a partial response never passes for a whole
  // one.
  if (!response.ended) return std::nullopt;
  return std::move(response.bytes);
}

int StatusCode(std::string_view response) {
  if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return 0;
  const auto space = response.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, so the digits end at 12.
  if (space == std::string_view::npos || space + 4 > response.size()) return 0;
  int code = 0;
  for (const char c : response.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

bool Accepts(std::uint16_t port) { return testkit::LoopbackClient(port).connected(); }

}  // namespace corvent::bench
