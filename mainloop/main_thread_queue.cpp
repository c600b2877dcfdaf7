#include "mainloop/main_thread_queue.h"

#include <glibmm/dispatcher.h>
#include <glibmm/main.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "common/reentry.h"

namespace corvent::app {

namespace {
constexpr std::chrono::milliseconds kTurnLength{10};
}  // namespace

struct MainThreadQueue::State {
  struct Queued {
    Task task;
    std::size_t bytes;
  };
  std::mutex mutex;
  std::deque<Queued> tasks;
  std::size_t bytes = 0;
  bool wake_pending = false;
  bool closed = false;
  // Held shared while waking the main loop and exclusively to destroy the dispatcher, so a
  // wake-up goes out without `mutex`: the main thread it wakes would otherwise run at once,
  // find the tasks locked and sleep again until the poster lets go.
  // Tuning: see bench/README.md, "Queue wake-up outside the lock".
  std::shared_mutex dispatcher_mutex;
  std::unique_ptr<Glib::Dispatcher> dispatcher;
  sigc::connection run_queued;
  std::function<void(std::exception_ptr)> on_failure;
  // A task may run a loop of its own (an error box, from inside it or from its failure): the
  // tasks behind it go on running there, and it may destroy the queue.
  ReentryGuard running{MainThreadQueue::kReentry};

  void Post(Task task, std::size_t task_bytes) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      tasks.push_back({std::move(task), task_bytes});
      bytes += task_bytes;
      // One wake-up per batch keeps the dispatcher's pipe from ever filling, so Post never
      // blocks however far behind the main thread is.
      if (wake_pending) return;
      wake_pending = true;
    }
    Wake();
  }

  void Wake() {
    std::shared_lock lock(dispatcher_mutex);
    if (dispatcher) dispatcher->emit();
  }

  void RunQueued() {
    std::size_t turn;
    {
      std::lock_guard lock(mutex);
      wake_pending = false;
      // Only the tasks already queued, and only for a short while: under a steady stream of
      // requests the loop must still get back to timer ticks, device data and the window.
      turn = tasks.size();
    }
    const auto turn_ends = std::chrono::steady_clock::now() + kTurnLength;
    for (; turn > 0 && std::chrono::steady_clock::now() < turn_ends; --turn) {
      Task task;
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        if (closed || tasks.empty()) return;
        task = std::move(tasks.front().task);
        bytes -= tasks.front().bytes;
        tasks.pop_front();
        // The tasks behind this one must be able to run in its nested loop, if it opens one,
        // so keep a wake-up pending for them.
        if (!tasks.empty() && !wake_pending) wake = wake_pending = true;
      }
      if (wake) Wake();
      const ReentryGuard::Entry entry(running);
      try {
        task();
      } catch (...) {
        // With the queue gone, so is on_failure: the application's handlers hear it instead.
        if (!entry.OwnerAlive()) throw;
        if (on_failure) on_failure(std::current_exception());
      }
      if (!entry.OwnerAlive()) return;
    }
  }
};

MainThreadQueue::MainThreadQueue(std::function<void(std::exception_ptr)> on_failure)
    : state_(std::make_shared<State>()) {
  state_->on_failure = std::move(on_failure);
  state_->dispatcher = std::make_unique<Glib::Dispatcher>();
  // The slot goes no later than the state (see the destructor), so a raw pointer is safe here.
  state_->run_queued = state_->dispatcher->connect([state = state_.get()] { state->RunQueued(); });
}

MainThreadQueue::~MainThreadQueue() {
  std::deque<State::Queued> discarded;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    discarded.swap(state_->tasks);
    state_->bytes = 0;
  }
  std::shared_ptr<Glib::Dispatcher> dispatcher;
  {
    std::lock_guard lock(state_->dispatcher_mutex);
    dispatcher = std::move(state_->dispatcher);
  }
  // Destroyed by one of its own tasks, the queue's dispatcher is still handling its wake-up,
  // and glibmm touches it again once the task returns: it goes when that turn is over, and
  // hears no wake-up meanwhile.
  if (state_->running.HandlerRunning()) {
    state_->run_queued.disconnect();
    Glib::signal_timeout().connect_once([dispatcher] {}, 0);
  }
}

void MainThreadQueue::Post(Task task, std::size_t bytes) { state_->Post(std::move(task), bytes); }

void MainThreadQueue::Poster::operator()(Task task, std::size_t bytes) const {
  if (auto state = state_.lock()) state->Post(std::move(task), bytes);
}

MainThreadQueue::Poster MainThreadQueue::poster() const { return Poster(state_); }

MainThreadQueue::Backlog MainThreadQueue::backlog() const {
  return [weak = std::weak_ptr<State>(state_)]() -> Waiting {
    const auto state = weak.lock();
    if (!state) return {};
    std::lock_guard lock(state->mutex);
    return {state->tasks.size(), state->bytes};
  };
}

}  // namespace corvent::app
