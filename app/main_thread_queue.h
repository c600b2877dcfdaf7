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

namespace corvent::app {

class MainThreadQueue {
 public:
  using Task = std::function<void()>;
  using Poster = std::function<void(Task)>;
  // How many tasks wait; 0 once the queue is gone. Safe to call from any thread.
  using Backlog = std::function<std::size_t()>;

  // on_failure runs on the main thread for a task that throws; the next task still runs.
  explicit MainThreadQueue(std::function<void(std::exception_ptr)> on_failure);
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  void Post(Task task);
  // A poster that stays safe to call after the queue is gone.
  Poster poster() const;
  Backlog backlog() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvent::app
