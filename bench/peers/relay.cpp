// corvent-bench-relay: the room-card hop and nothing else, the kiosk's peer in the latency
// benchmark. It accepts a connection on loopback, reads one request, writes the frame 01 42 to
// the serial device when the request asks for the room card, answers an empty 200 and closes.
// What the device sends is read and dropped. One thread, no window, no log.
//
//   corvent-bench-relay --port N --device PATH     until SIGINT or SIGTERM
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace {

using corvent::UniqueFd;

// Bounds each wait for more bytes, not the request as a whole: the count starts again after every
// read.
constexpr int kRequestLimitMs = 10000;
// Tested before a read, so a request may end up larger: 16383 bytes held plus a full 4096-byte
// read gives 20479.
constexpr std::size_t kMaxRequestBytes = 16384;

// The method is not looked at. "GET /roomcard?x=1 HTTP/1.1" gives "/roomcard?x=1" between the
// first two spaces, then "/roomcard" without its query, then "/ROOMCARD", which matches.
bool AsksForRoomCard(const std::string& request) {
  const auto first_space = request.find(' ');
  // With no first space, npos + 1 wraps to 0 and this search is still defined; the test below
  // rejects that case.
  const auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return false;
  std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  target = target.substr(0, target.find('?'));
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(target.begin(), target.end(), target.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return target == "/ROOMCARD" || target == "//ROOMCARD";
}

// Both descriptors stay the caller's. A client that times out, closes or fails before its header
// is complete gets no answer, and nothing is written to the device.
void Serve(int client, int device) {
  std::string request;
  char buffer[4096];
  // Searches everything gathered so far, so a blank line split between two reads is still found.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kRequestLimitMs) <= 0) return;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // The frame goes out before the answer, so a client holding its 200 knows the write has been
  // tried, though not whether it succeeded.
  if (AsksForRoomCard(request)) {
    const std::uint8_t frame[] = {0x01, 0x42};
    [[maybe_unused]] auto written = ::write(device, frame, sizeof frame);
  }
  constexpr std::string_view kResponse =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  [[maybe_unused]] auto sent = ::send(client, kResponse.data(), kResponse.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  std::string device_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") port = std::strtol(argv[i + 1], nullptr, 10);
    if (option == "--device") device_path = argv[i + 1];
  }
  // Five arguments mean exactly two pairs. A misspelt or repeated option leaves the other value at
  // its start, -1 or empty, and ends here too.
  if (argc != 5 || port < 1 || port > 65535 || device_path.empty()) {
    std::fprintf(stderr, "usage: corvent-bench-relay --port N --device PATH\n");
    return 2;
  }

  // Blocked so that the signals stay pending for the signalfd, where the poll loop sees them,
  // instead of ending the process by their default action.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const UniqueFd stop(::signalfd(-1, &stop_signals, SFD_CLOEXEC));

  const UniqueFd device(::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios tio{};
  if (!device.valid() || ::tcgetattr(device.get(), &tio) != 0) {
    std::fprintf(stderr, "corvent-bench-relay: %s: %s\n", device_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  ::tcsetattr(device.get(), TCSANOW, &tio);

  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    std::fprintf(stderr, "corvent-bench-relay: port %ld: %s\n", port, std::strerror(errno));
    return 1;
  }

  for (;;) {
    pollfd fds[] = {
        {listener.get(), POLLIN, 0}, {device.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Looked at before the listener, so a stop that arrives together with a client wins.
    if (fds[2].revents != 0) return 0;
    if (fds[1].revents != 0) {
      char dropped[1024];
      // A poll on no descriptors is a plain 10 ms sleep; it keeps a device whose reads fail from
      // spinning the loop.
      if (::read(device.get(), dropped, sizeof dropped) < 0 && errno != EAGAIN)
        ::poll(nullptr, 0, 10);
    }
    if (fds[0].revents != 0) {
      const UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Clients are served one at a time: until this returns, others wait in the backlog and a
      // stop signal stays pending.
      if (client.valid()) Serve(client.get(), device.get());
    }
  }
}
