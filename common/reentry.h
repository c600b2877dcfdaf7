// Handlers that may run a nested main loop. An error box waits in a loop of its own until OK
// is pressed, and that loop goes on dispatching everything else: more events of the owner whose
// handler opened the box, and whatever destroys that owner. Each such owner (a timer, the
// main-thread queue, a channel's receive buffer) keeps one ReentryGuard and runs its handler
// inside an Entry; the guard answers the two questions all of them have: may my next event
// start now, inside a handler of mine still running? And did I survive the handler that just
// returned?
//
// What must go on inside the nested loop (the next tick, the tasks queued behind) needs a
// wake-up of its own, armed before the handler runs: GLib never dispatches a source inside its
// own callback.
//
// Pure C++ with no main loop of its own; an owner's guard is used on the main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace corvent {

// How an owner's next event treats a handler of its own still running (in a nested loop).
struct ReentryRule {
  using Duration = std::chrono::steady_clock::duration;
  // None: it starts at once, inside that handler. Else it waits until the handler returns, or
  // until the innermost handler has run longer than this, so one stuck in a box waiting for a
  // technician does not hold the owner up for good.
  std::optional<Duration> wait_at_most;

  static constexpr ReentryRule Nested() { return {}; }
  static constexpr ReentryRule OneAtATime(Duration patience) { return {patience}; }
};

class ReentryGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // now: a fake clock in tests.
  explicit ReentryGuard(ReentryRule rule, Now now = &Clock::now) : rule_(rule), now_(now) {}
  ~ReentryGuard() { state_->owner_alive = false; }
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;

 private:
  // Shared with the entries and the liveness tokens, so that one outliving its owner reads
  // this, never the owner's freed memory.
  struct State {
    bool owner_alive = true;
    int depth = 0;
    // Start of the innermost handler still running; kept only when the rule needs it.
    std::optional<Clock::time_point> innermost_since;
  };

 public:
  // Tells, after a handler, whether the owner is still there. Cheap to copy; it never keeps the
  // owner alive.
  class Liveness {
   public:
    bool OwnerAlive() const { return state_->owner_alive; }

   private:
    friend class ReentryGuard;
    explicit Liveness(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
  };

  // A handler of the owner runs for the life of an Entry. Entries nest; leaving one makes the
  // handler it interrupted the innermost again, unless the owner is gone by then.
  class Entry {
   public:
    explicit Entry(ReentryGuard& guard)
        : state_(guard.state_), outer_since_(state_->innermost_since) {
      ++state_->depth;
      if (guard.rule_.wait_at_most) state_->innermost_since = guard.now_();
    }
    ~Entry() {
      if (!state_->owner_alive) return;
      --state_->depth;
      state_->innermost_since = outer_since_;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // False once the owner, and its guard with it, was destroyed by the handler or by anything
    // in its nested loop: the caller must then touch nothing of the owner.
    bool OwnerAlive() const { return state_->owner_alive; }

   private:
    const std::shared_ptr<State> state_;
    const std::optional<Clock::time_point> outer_since_;
  };

  // Runs handler() inside an Entry; false when the owner did not survive it. A throw passes
  // through, the entry left as on return.
  template <typename Handler>
  bool Run(Handler&& handler) {
    const Entry entry(*this);
    std::forward<Handler>(handler)();
    return entry.OwnerAlive();
  }

  bool HandlerRunning() const { return state_->depth > 0; }
  // Whether the owner's next event may start now, under its rule.
  bool MayEnter() const {
    if (state_->depth == 0 || !rule_.wait_at_most) return true;
    return now_() - *state_->innermost_since > *rule_.wait_at_most;
  }
  Liveness liveness() const { return Liveness(state_); }

 private:
  const ReentryRule rule_;
  const Now now_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvent
