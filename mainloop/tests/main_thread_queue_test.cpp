// The hand-over to the main thread: nothing runs at once, then everything in order.
#include "mainloop/main_thread_queue.h"

#include <glibmm/exceptionhandler.h>
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/main_loop.h"

namespace corvent::app {
namespace {

using corvent::testing::RunUntil;

// Drives MainThreadQueue with a real GLib main loop: the tests post from the main thread or from
// producer threads, then turn the loop with RunUntil or RunFor, as tasks run only while it turns.
// Task bodies change plain variables without locks, because they run on the same thread that
// checks them; the flags and counters shared between threads are atomic. Glib::init runs once for
// the suite, before a queue creates its dispatcher.
class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Glib::init(); }
};

TEST_F(QueueTest, TasksFromManyThreadsRunOnTheMainThreadInOrderPerThread) {
  constexpr int kThreads = 8, kTasks = 2000;
  MainThreadQueue queue(nullptr);
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);
  // Atomic because a task that did run on a wrong thread could count at the same time as another.
  std::atomic<int> off_main{0};
  int ran = 0;
  {
    // Leaving this scope joins all producers, so the 8 * 2000 = 16000 tasks are queued before the
    // loop first turns, and ran can be read without a race.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, post = queue.poster()] {
        for (int i = 0; i < kTasks; ++i) {
          post([&, t, i] {
            if (std::this_thread::get_id() != main_thread) ++off_main;
            seen[t].push_back(i);
            ++ran;
          });
        }
      });
    }
  }
  EXPECT_EQ(ran, 0) << "queuing must not run anything";
  ASSERT_TRUE(RunUntil([&] { return ran == kThreads * kTasks; }));
  EXPECT_EQ(off_main, 0);
  // Order holds per producer only: posts of different threads interleave as they get the lock. The
  // size is asserted first because indexing a shorter vector would be undefined.
  for (const auto& per_thread : seen) {
    ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(per_thread[i], i);
  }
}

TEST_F(QueueTest, ATaskRunsToItsEndBeforeTheNextAndFailuresDoNotStopTheQueue) {
  std::vector<std::string> events;
  // RunQueued calls this from its catch block before it takes the next task, which puts "failure"
  // between "a" and "b".
  MainThreadQueue queue([&](std::exception_ptr) { events.push_back("failure"); });
  queue.Post([&] {
    events.push_back("a");
    throw std::runtime_error("x");
  });
  queue.Post([&] { events.push_back("b"); });
  ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"a", "failure", "b"}));
}

TEST_F(QueueTest, TasksQueuedBehindOneThatRunsItsOwnLoopRunInsideThatLoop) {
  // As a task that opens an error box does: a nested loop, left once the tasks behind it ran.
  MainThreadQueue queue(nullptr);
  std::vector<std::string> events;
  bool inner_done = false;
  queue.Post([&] {
    events.push_back("outer begins");
    auto loop = Glib::MainLoop::create();
    // Polls from inside the nested loop: three events means "outer begins", "second" and "third"
    // are in, so the tasks behind have run while this one is still open.
    auto check = Glib::signal_timeout().connect(
        [&] {
          if (events.size() == 3) loop->quit();
          return true;
        },
        5);
    // The outer RunUntil cannot return while this task sits in its own loop. Leaving after 5 s
    // turns a queue that holds its tasks back into a failed comparison instead of a hang.
    auto give_up = Glib::signal_timeout().connect(
        [&] {
          loop->quit();
          return false;
        },
        5000);
    loop->run();
    // Both slots capture loop by reference, so they must be gone before this task returns and loop
    // goes out of scope.
    check.disconnect();
    give_up.disconnect();
    events.push_back("outer ends");
    inner_done = true;
  });
  queue.Post([&] { events.push_back("second"); });
  queue.Post([&] { events.push_back("third"); });
  ASSERT_TRUE(RunUntil([&] { return inner_done; }));
  EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "second", "third", "outer ends"}));
}

TEST_F(QueueTest, AStreamOfTasksNeverStarvesTheRestOfTheLoop) {
  MainThreadQueue queue(nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  int ran = 0, ticks_during_stream = 0;
  // Each task costs more than the producer takes to post the next one.
  std::jthread producer([&, post = queue.poster()] {
    while (!stop) {
      post([&] {
        // Spinning for 200 microseconds lets about 50 tasks into one 10 ms turn of RunQueued.
        // Draining until empty instead could go on as long as the producer keeps posting.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++ran;
      });
      ++posted;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  auto tick = Glib::signal_timeout().connect(
      [&] {
        if (!stop) ++ticks_during_stream;
        return true;
      },
      10);
  corvent::testing::RunFor(std::chrono::milliseconds(1000));
  stop = true;
  // The producer must have made its last post and its last count before ran is compared with
  // posted; until then the two could match for a moment and drift apart again.
  producer.join();
  tick.disconnect();
  EXPECT_GT(ran, 0);
  // A 10 ms timer could tick about 100 times in the second, so this asks for a tenth of that.
  EXPECT_GE(ticks_during_stream, 10) << "a timer must keep ticking while tasks stream in";
  ASSERT_TRUE(RunUntil([&] { return ran == posted; }));
}

TEST_F(QueueTest, QueuedTasksAreDiscardedWithTheQueueAndLatePostsAreDropped) {
  int ran = 0;
  MainThreadQueue::Poster post;
  {
    MainThreadQueue queue(nullptr);
    post = queue.poster();
    // The loop does not turn inside this scope, so the task is still queued when the queue is
    // destroyed. The poster holds only a weak reference, which is why the later call finds no
    // state and does nothing.
    post([&] { ++ran; });
  }
  post([&] { ++ran; });  // from a thread that outlived the queue
  corvent::testing::RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(ran, 0);
}

// A task may close the window, and the queue with it, then fail: the failure has only the
// application's handlers left to reach, and the tasks behind it never run.
TEST_F(QueueTest, ATaskThatDestroysTheQueueAndFailsReachesTheApplication) {
  corvent::testing::ApplicationFailures failures;
  const std::vector<std::string>& reported = failures.texts;
  int queue_failures = 0, ran_behind = 0;
  auto queue = std::make_unique<MainThreadQueue>([&](std::exception_ptr) { ++queue_failures; });
  queue->Post([&] {
    // RunQueued has moved the task into a local, so this closure outlives the queue it destroys.
    // The throw then finds the owner gone and is passed on instead of going to the queue's
    // callback.
    queue.reset();
    throw std::runtime_error("closed");
  });
  queue->Post([&] { ++ran_behind; });
  ASSERT_TRUE(RunUntil([&] { return !reported.empty(); }));
  // Gives a leftover wake-up, and the dispatcher's release deferred to a zero-delay timeout, time
  // to come through before the counts are checked.
  corvent::testing::RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(reported, std::vector<std::string>{"closed"});
  EXPECT_EQ(queue_failures, 0);
  EXPECT_EQ(ran_behind, 0);
}

TEST_F(QueueTest, BacklogCountsTheTasksAndBytesStillWaitingAndOutlivesTheQueue) {
  MainThreadQueue::Backlog backlog;
  using Counts = std::pair<std::size_t, std::size_t>;  // tasks, bytes
  const auto waiting = [&] {
    const auto w = backlog();
    return Counts(w.tasks, w.bytes);
  };
  {
    MainThreadQueue queue(nullptr);
    backlog = queue.backlog();
    int ran = 0;
    // Joined at once, so the backlog is exact when read: 100 + 200 + 300 = 600 bytes in three
    // tasks.
    std::jthread([post = queue.poster(), &ran] {
      for (std::size_t i = 0; i < 3; ++i) post([&ran] { ++ran; }, 100 * (i + 1));
    }).join();
    EXPECT_EQ(waiting(), Counts(3, 600));
    ASSERT_TRUE(RunUntil([&] { return ran == 3; }));
    EXPECT_EQ(waiting(), Counts(0, 0));
    // Left waiting on purpose when the scope ends: the zeros read afterwards then come from the
    // queue being gone, not from an already empty one.
    queue.Post([] {}, 7);
    EXPECT_EQ(waiting(), Counts(1, 7));
  }
  EXPECT_EQ(waiting(), Counts(0, 0));
}

}  // namespace
}  // namespace corvent::app
