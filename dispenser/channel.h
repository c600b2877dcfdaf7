// The operations the kiosk needs of a dispenser link, whatever carries it.
//
// Threading: every member is called on the main thread, and OnTriggerAvail is raised there
// (from the GLib main context). Implementations never block the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace corvent::dispenser {

class DispenserChannel {
 public:
  // cp is the channel raising the event; count >= 1 is the number of received bytes not yet
  // taken. A handler takes at most count bytes with GetByte.
  using TriggerAvailEvent = std::function<void(DispenserChannel& cp, std::uint16_t count)>;
  // What became of a block: nothing when the line's driver took all of it, else why it was
  // dropped (the line failed, or the channel closed with the block still waiting).
  using BlockDone = std::function<void(const std::optional<std::string>& dropped_because)>;

  virtual ~DispenserChannel() = default;

  // True from a successful open until the channel is closed.
  virtual bool Open() const = 0;
  // Open, and the last write to the line (if any) went through.
  virtual bool WritesWork() const { return Open(); }
  // true opens (throws corvent::Failure with the user-facing message on failure, leaving the
  // channel closed); false closes and discards what was not yet sent.
  virtual void SetOpen(bool open) = 0;
  // Queues the block whole for transmission and returns at once. Throws corvent::Failure
  // ("Output buffer too small for block" / "Failed to put entire block") and queues nothing
  // when the block cannot be taken whole.
  virtual void PutBytes(std::span<const std::uint8_t> block) = 0;
  // PutBytes, and `done` once the block has reached the line or been dropped: before this
  // returns, or later from the main loop. Not called when PutBytes throws. A channel that cannot
  // tell counts the block as taken once queued.
  virtual void PutBytesThen(std::span<const std::uint8_t> block, BlockDone done) {
    PutBytes(block);
    if (done) done(std::nullopt);
  }
  // Next received byte not yet taken; throws corvent::Failure("Buffer is empty") when none.
  virtual std::uint8_t GetByte() = 0;

  void SetOnTriggerAvail(TriggerAvailEvent handler) { on_trigger_avail_ = std::move(handler); }

 protected:
  const TriggerAvailEvent& on_trigger_avail() const { return on_trigger_avail_; }

 private:
  TriggerAvailEvent on_trigger_avail_;
};

}  // namespace corvent::dispenser
