#include "dispenser/link_buffers.h"

#include <glibmm/exceptionhandler.h>
#include <glibmm/main.h>

#include <algorithm>
#include <vector>

#include "common/failure.h"

namespace corvent::dispenser {

ReceiveBuffer::ReceiveBuffer(std::function<void(std::uint16_t)> raise,
                             std::function<void()> after_event, ReentryGuard::Now now)
    : raise_(std::move(raise)), after_event_(std::move(after_event)), handlers_(kReentry, now) {}

ReceiveBuffer::~ReceiveBuffer() {
  if (event_queued_) queued_event_.disconnect();
}

void ReceiveBuffer::Append(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), room());
  if (n == 0) return;
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  arrived_since_event_ = true;
}

std::uint8_t ReceiveBuffer::Take() {
  if (bytes_.empty()) throw Failure(kBufferErrorClass, "Buffer is empty");
  const std::uint8_t byte = bytes_.front();
  bytes_.pop_front();
  return byte;
}

void ReceiveBuffer::Clear() {
  bytes_.clear();
  arrived_since_event_ = false;
  if (event_queued_) {
    queued_event_.disconnect();
    event_queued_ = false;
  }
}

void ReceiveBuffer::MaybeRaise() {
  if (event_queued_ || !arrived_since_event_ || bytes_.empty()) return;
  if (!handlers_.MayEnter()) return;  // the running handler gets these bytes' event later
  // The handler runs from a source of its own: a failure it throws reaches the application's
  // Glib exception handlers, and the channel's watches are not torn down by it. A zero-delay
  // timeout, not signal_idle: glibmm leaves an idle source asked for the default priority at
  // idle priority, where a main thread that always has work would never run it.
  event_queued_ = true;
  queued_event_ = Glib::signal_timeout().connect(
      [this] {
        Dispatch();
        return false;
      },
      0, Glib::PRIORITY_DEFAULT);
}

// The nested loop of a data handler's error box is why a source of its own is still needed.
// Tuning: see bench/README.md, "Data event in the read watch's turn".
bool ReceiveBuffer::RaiseHere() {
  if (event_queued_ || handlers_.HandlerRunning()) {
    MaybeRaise();
    return true;
  }
  const ReentryGuard::Liveness alive = handlers_.liveness();
  try {
    Dispatch();
  } catch (...) {
    Glib::exception_handlers_invoke();
  }
  return alive.OwnerAlive();
}

void ReceiveBuffer::Dispatch() {
  event_queued_ = false;
  if (!arrived_since_event_ || bytes_.empty()) return;
  const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(bytes_.size(), 0xFFFF));
  arrived_since_event_ = false;

  // Declared before the entry, so it runs after it: on return or throw, with the handler this
  // one interrupted (if any) the innermost again.
  struct AfterEvent {
    ReceiveBuffer& self;
    const ReentryGuard::Liveness alive;
    ~AfterEvent() {
      if (alive.OwnerAlive()) self.after_event_();
    }
  } after_event{*this, handlers_.liveness()};
  const ReentryGuard::Entry entry(handlers_);
  raise_(count);
}

void TransmitBuffer::Put(std::span<const std::uint8_t> block, BlockDone done) {
  if (block.size() > room()) {
    throw Failure(kBufferErrorClass, "Output buffer too small for block");
  }
  bytes_.insert(bytes_.end(), block.begin(), block.end());
  put_ += block.size();
  if (done) marks_.push_back({put_, std::move(done)});
}

std::size_t TransmitBuffer::Peek(std::span<std::uint8_t> out) const {
  const std::size_t n = std::min(out.size(), bytes_.size());
  std::copy_n(bytes_.begin(), n, out.begin());
  return n;
}

void TransmitBuffer::Consume(std::size_t count) {
  count = std::min(count, bytes_.size());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
  consumed_ += count;
  // Told after the buffer is in order again, so a listener may send more.
  std::vector<BlockDone> written;
  while (!marks_.empty() && marks_.front().end <= consumed_) {
    written.push_back(std::move(marks_.front().done));
    marks_.pop_front();
  }
  for (const BlockDone& done : written) done(std::nullopt);
}

void TransmitBuffer::Clear(const std::string& why) {
  consumed_ = put_;
  bytes_.clear();
  std::deque<Mark> dropped;
  dropped.swap(marks_);
  for (const Mark& mark : dropped) mark.done(why);
}

}  // namespace corvent::dispenser
