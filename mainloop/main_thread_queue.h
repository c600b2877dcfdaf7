// Hands tasks from any thread to the main loop.
//
// Threading: Post may be called from any thread and never waits (it takes a short lock and
// wakes the main loop at most once per batch). Tasks run on the main thread, one at a time,
// first in first out. Destroying the queue (on the main thread) discards what is still queued;
// Posts that come later, from threads that outlive it, are dropped.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "common/reentry.h"

namespace corvent::app {

class MainThreadQueue {
 public:
  using Task = std::function<void()>;
  struct State;
  // Posts from any thread; stays safe to call after the queue is gone. bytes: what the task
  // holds, counted in the backlog while it waits.
  class Poster {
   public:
    Poster() = default;
    explicit Poster(std::weak_ptr<State> state) : state_(std::move(state)) {}
    void operator()(Task task, std::size_t bytes = 0) const;

   private:
    std::weak_ptr<State> state_;
  };
  struct Waiting {
    std::size_t tasks = 0;
    std::size_t bytes = 0;
  };
  // What waits; nothing once the queue is gone. Safe to call from any thread.
  using Backlog = std::function<Waiting()>;

  // A task that runs a loop of its own (an error box) does not hold up the tasks behind it:
  // they run inside that loop. A task may destroy the queue; what is left is discarded.
  static constexpr ReentryRule kReentry = ReentryRule::Nested();

  // on_failure runs on the main thread for a task that throws; the next task still runs.
  explicit MainThreadQueue(std::function<void(std::exception_ptr)> on_failure);
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  void Post(Task task, std::size_t bytes = 0);
  Poster poster() const;
  Backlog backlog() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvent::app
