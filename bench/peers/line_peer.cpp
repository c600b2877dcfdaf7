// corvent-bench-line-peer: the idle kiosk's line work and nothing else, for the idle peer. It
// opens a serial device as the kiosk does (9600 8E1, raw), looks at the line every 50 ms for
// bytes, reads what came, and writes the poll frame 01 37 once a second, until SIGTERM or
// SIGINT.
//
//   corvent-bench-line-peer DEVICE
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>

#include "common/unique_fd.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corvent-bench-line-peer DEVICE\n";
    return 2;
  }
  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  const corvent::UniqueFd line(::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios tio{};
  if (!line.valid() || ::tcgetattr(line.get(), &tio) != 0) {
    std::cerr << "corvent-bench-line-peer: cannot open " << argv[1] << "\n";
    return 1;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= PARENB | CLOCAL | CREAD;
  tio.c_cflag &= ~(PARODD | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8;
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  ::tcsetattr(line.get(), TCSANOW, &tio);

  using Clock = std::chrono::steady_clock;
  constexpr std::uint8_t kPollFrame[] = {0x01, 0x37};
  auto next_poll = Clock::now() + std::chrono::seconds(1);
  std::uint8_t buffer[256];
  while (stop_requested == 0) {
    pollfd entry{line.get(), POLLIN, 0};
    if (::poll(&entry, 1, 50) > 0) {
      while (::read(line.get(), buffer, sizeof buffer) > 0) {
      }
    }
    if (Clock::now() >= next_poll) {
      [[maybe_unused]] const auto written = ::write(line.get(), kPollFrame, sizeof kPollFrame);
      next_poll += std::chrono::seconds(1);
    }
  }
  return 0;
}
