/*
 * Connects to, or listens on, loopback TCP sockets for tests. Sending and reading both wait in
 * WaitFor and then make one call that cannot block, so a single deadline, fixed when the method
 * starts, bounds the whole transfer however many pieces it takes. Exchange strings the steps
 * together: connect, send, perhaps half-close, read to the end.
 */
#include "testkit/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace corvent::testkit {
namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Rounded up, so a last 0.4 ms becomes a 1 ms poll instead of counting as expired; taken
    // afresh each time round, so an interrupted poll does not restart the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

LoopbackClient::LoopbackClient(std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int one = 1;
  if (fd_.valid()) ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd_.valid() &&
      ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd_.Reset();
  }
}

bool LoopbackClient::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + kGenerousWait;
  while (!bytes.empty()) {
    if (!WaitFor(fd_.get(), POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void LoopbackClient::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

Received LoopbackClient::ReadToEnd(std::chrono::milliseconds wait) {
  Received received;
  const auto deadline = Clock::now() + wait;
  char buffer[16384];
  while (WaitFor(fd_.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // A reset counts as an end too, and bytes read before it are kept; running out of time
      // leaves ended false.
      received.ended = true;
      break;
    }
  }
  return received;
}

Received Exchange(std::uint16_t port, std::string_view request, bool half_close) {
  LoopbackClient client(port);
  if (!client.connected()) return {};
  // The result is ignored: a server may answer and close before taking the whole request, and that
  // answer is still read.
  client.Send(request);
  if (half_close) client.ShutdownWrite();
  return client.ReadToEnd();
}

LoopbackListener::LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0 here, so bind picks a free port, and getsockname then writes the chosen
  // one back into address.
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd_.get(), 1) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no loopback listener");
  }
  port_ = std::to_string(ntohs(address.sin_port));
}

}  // namespace corvent::testkit
