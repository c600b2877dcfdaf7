#include "dispenser/line_check.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace corvent::dispenser {

LineCheck::LineCheck(int fd, std::chrono::milliseconds period, std::function<void()> on_due)
    : fd_(fd),
      period_(period),
      on_due_(std::move(on_due)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  due_.connect([this] { on_due_(); });
  thread_ = std::thread([this] { Run(); });
}

LineCheck::~LineCheck() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void LineCheck::Run() {
  const int period_ms = static_cast<int>(period_.count());
  // Waits up to a period; false once the thread is to end.
  const auto wait = [&](pollfd* fds, nfds_t count) {
    while (::poll(fds, count, period_ms) < 0 && errno == EINTR) {
    }
    return fds[0].revents == 0;
  };
  pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {fd_, POLLIN, 0}};
  while (wait(fds, 2)) {
    // POLLHUP, POLLERR and POLLNVAL count too: the main side's read finds out why.
    bool reported = fds[1].revents != 0;
    if (reported && !every_look_.load(std::memory_order_relaxed)) {
      // The main loop's own watch on the line sees the same report and mostly takes the
      // bytes at once; they are due here only if still waiting a period later (the watch
      // held up by a handler's nested loop), which spares the main loop a second wake-up.
      if (!wait(fds, 1)) return;
      pollfd line{fd_, POLLIN, 0};
      while (::poll(&line, 1, 0) < 0 && errno == EINTR) {
      }
      reported = line.revents != 0;
    }
    if (reported || every_look_.load(std::memory_order_relaxed)) due_.emit();
    // The main side reads now; looking again before a period has passed would only spin
    // while it has not yet done so, or on a line that keeps reporting a hang-up.
    if (reported && !wait(fds, 1)) return;
  }
}

}  // namespace corvent::dispenser
