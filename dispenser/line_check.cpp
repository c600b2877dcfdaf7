#include "dispenser/line_check.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace corvent::dispenser {

namespace {

class PollWait final : public LineWait {
 public:
  Woke Wait(int stop, int line, std::chrono::milliseconds period) override {
    pollfd fds[2] = {{stop, POLLIN, 0}, {line, POLLIN, 0}};
    const nfds_t count = line >= 0 ? 2 : 1;
    while (::poll(fds, count, static_cast<int>(period.count())) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0) return Woke::kStop;
    // POLLHUP, POLLERR and POLLNVAL count too: the main side's read finds out why.
    return count == 2 && fds[1].revents != 0 ? Woke::kLine : Woke::kPeriodOver;
  }
};

}  // namespace

LineWait& LineWait::Poll() {
  static PollWait wait;
  return wait;
}

LineCheck::LineCheck(int fd, std::chrono::milliseconds period, std::function<void()> on_due,
                     LineWait& wait)
    : fd_(fd),
      period_(period),
      wait_(wait),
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
  const int stop = stop_.get();
  for (;;) {
    const LineWait::Woke woke = wait_.Wait(stop, fd_, period_);
    if (woke == LineWait::Woke::kStop) return;
    bool reported = woke == LineWait::Woke::kLine;
    if (reported && !every_look_.load(std::memory_order_relaxed)) {
      // The main loop's own watch on the line sees the same report and mostly takes the
      // bytes at once; they are due here only if still waiting a period later (the watch
      // held up by a handler's nested loop), which spares the main loop a second wake-up.
      // Tuning: see bench/README.md, "Data event in the read watch's turn".
      if (wait_.Wait(stop, -1, period_) == LineWait::Woke::kStop) return;
      pollfd line{fd_, POLLIN, 0};
      while (::poll(&line, 1, 0) < 0 && errno == EINTR) {
      }
      reported = line.revents != 0;
    }
    if (reported || every_look_.load(std::memory_order_relaxed)) due_.emit();
    // The main side reads now; looking again before a period has passed would only spin
    // while it has not yet done so, or on a line that keeps reporting a hang-up.
    if (reported && wait_.Wait(stop, -1, period_) == LineWait::Woke::kStop) return;
  }
}

}  // namespace corvent::dispenser
