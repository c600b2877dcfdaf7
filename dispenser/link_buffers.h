// The buffers both dispenser channels share: received bytes with the data event that offers
// them, and bytes waiting to be sent. Main thread only; events come from the default GLib main
// context.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/reentry.h"

namespace corvent::dispenser {

// Class name of the failures that PutBytes and GetByte raise.
inline constexpr const char* kBufferErrorClass = "EBufferError";

// Received bytes in arrival order, and the rules for raising the data event: one handler at
// a time (unless it has run longer than kHandlerPatience), only when bytes arrived since the
// last event, and never with a count of 0.
class ReceiveBuffer {
 public:
  static constexpr std::size_t kSize = 8192;
  static constexpr std::chrono::milliseconds kHandlerPatience{3000};
  static constexpr ReentryRule kReentry = ReentryRule::OneAtATime(kHandlerPatience);

  // raise(count) calls the channel's handler; after_event runs once a handler has returned
  // (or thrown), so the channel can take more bytes from the line. It must not throw. now: the
  // clock a handler's patience is counted on, a fake one in tests.
  ReceiveBuffer(std::function<void(std::uint16_t)> raise, std::function<void()> after_event,
                ReentryGuard::Now now = &ReentryGuard::Clock::now);
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  std::size_t size() const { return bytes_.size(); }
  std::size_t room() const { return kSize - bytes_.size(); }
  bool full() const { return bytes_.size() >= kSize; }

  // Appends at most room() bytes; the rest is the caller's fault and is cut off.
  void Append(std::span<const std::uint8_t> bytes);
  // Throws corvent::Failure("Buffer is empty").
  std::uint8_t Take();
  // Drops every byte and any event not yet raised.
  void Clear();
  // Queues the data event on the main context if the rules allow it now.
  void MaybeRaise();
  // The same rules, but with no handler running the event is raised right here, in the
  // caller's turn of the main loop, rather than in one of its own; a failure it throws goes
  // to the application's Glib exception handlers. Called from a watch, never from a handler.
  // False when the handler destroyed the buffer's channel: the caller must not touch it then.
  [[nodiscard]] bool RaiseHere();

 private:
  void Dispatch();

  std::function<void(std::uint16_t)> raise_;
  std::function<void()> after_event_;
  std::deque<std::uint8_t> bytes_;
  bool arrived_since_event_ = false;
  bool event_queued_ = false;
  sigc::connection queued_event_;
  // The handler running, if any; one that outlives its channel returns without touching it.
  ReentryGuard handlers_;
};

// Bytes waiting to be written, at most kOutSize of them, and what became of each block that
// asked to be told.
class TransmitBuffer {
 public:
  static constexpr std::size_t kOutSize = 4096;
  using BlockDone = std::function<void(const std::optional<std::string>& dropped_because)>;

  bool empty() const { return bytes_.empty(); }
  std::size_t room() const { return kOutSize - bytes_.size(); }
  // Takes the block whole or throws corvent::Failure("Output buffer too small for block").
  // `done` hears when the block's last byte is consumed, or that it was cleared.
  void Put(std::span<const std::uint8_t> block, BlockDone done = {});
  // Copies out as many of the oldest waiting bytes as fit in `out`, for a write.
  std::size_t Peek(std::span<std::uint8_t> out) const;
  // The oldest `count` bytes were written.
  void Consume(std::size_t count);
  // Drops every waiting byte; blocks not wholly written hear `why`.
  void Clear(const std::string& why);

 private:
  struct Mark {
    std::uint64_t end;  // the block's end, counted in bytes ever put
    BlockDone done;
  };
  std::deque<std::uint8_t> bytes_;
  std::uint64_t put_ = 0;
  std::uint64_t consumed_ = 0;
  std::deque<Mark> marks_;
};

}  // namespace corvent::dispenser
