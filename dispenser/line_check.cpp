#include "dispenser/line_check.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

namespace corvent::dispenser {

namespace {

class PollWait final : public LineWait {
 public:
  Woke Wait(int called, int line, std::optional<std::chrono::milliseconds> period) override {
    pollfd fds[2] = {{called, POLLIN, 0}, {line, POLLIN, 0}};
    const nfds_t count = line >= 0 ? 2 : 1;
    const int timeout = period ? static_cast<int>(period->count()) : -1;
    while (::poll(fds, count, timeout) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0) return Woke::kCalled;
    // POLLHUP, POLLERR and POLLNVAL count too: the main side's read finds out why.
    return count == 2 && fds[1].revents != 0 ? Woke::kLine : Woke::kPeriodOver;
  }
};

void Call(int eventfd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(eventfd, &one, sizeof one);
}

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
      called_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!called_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  due_.connect([this] { on_due_(); });
  thread_ = std::thread([this] { Run(); });
}

LineCheck::~LineCheck() {
  stopping_.store(true);
  Call(called_.get());
  thread_.join();
}

void LineCheck::SetEveryLook(bool every) {
  if (!every) {
    every_look_.store(false);
    return;
  }
  // A thread waiting with no time-out would look again only when the driver reports something.
  // Called right after a look, so a period restarted by the call still ends in time.
  if (!every_look_.exchange(true)) Call(called_.get());
}

bool LineCheck::Answer() {
  std::uint64_t calls = 0;
  [[maybe_unused]] const auto taken = ::read(called_.get(), &calls, sizeof calls);
  return stopping_.load();
}

void LineCheck::Run() {
  const int called = called_.get();
  for (;;) {
    // Only a look at every period needs a time-out; otherwise the driver's report is the look.
    // Tuning: see bench/README.md, "Line look with no time-out at rest".
    const auto period = every_look_.load() ? std::optional(period_) : std::nullopt;
    LineWait::Woke woke = wait_.Wait(called, fd_, period);
    if (woke == LineWait::Woke::kCalled) {
      if (Answer()) return;
      continue;
    }
    bool reported = woke == LineWait::Woke::kLine;
    if (reported && !every_look_.load()) {
      // The main loop's own watch on the line sees the same report and mostly takes the
      // bytes at once; they are due here only if still waiting a period later (the watch
      // held up by a handler's nested loop), which spares the main loop a second wake-up.
      // Tuning: see bench/README.md, "Data event in the read watch's turn".
      if (wait_.Wait(called, -1, period_) == LineWait::Woke::kCalled) {
        if (Answer()) return;
        continue;  // asked to look every period, which looks at these bytes too
      }
      pollfd line{fd_, POLLIN, 0};
      while (::poll(&line, 1, 0) < 0 && errno == EINTR) {
      }
      reported = line.revents != 0;
    }
    if (reported || every_look_.load()) due_.emit();
    // The main side reads now; looking again before a period has passed would only spin
    // while it has not yet done so, or on a line that keeps reporting a hang-up.
    if (reported && wait_.Wait(called, -1, period_) == LineWait::Woke::kCalled && Answer()) {
      return;
    }
  }
}

}  // namespace corvent::dispenser
