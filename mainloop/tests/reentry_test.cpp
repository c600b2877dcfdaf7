// What may re-enter what: each owner whose handler may open an error box (a nested main loop),
// its next event during that box, and the owner destroyed inside its own handler.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispenser/link_buffers.h"
#include "mainloop/main_thread_queue.h"
#include "mainloop/timer.h"
#include "tests/support/main_loop.h"

namespace corvent::app {
namespace {

using corvent::testing::RunUntil;

// One owner, its every event calling `event`.
class Owner {
 public:
  virtual ~Owner() = default;
  // Causes one more event (a timer's ticks come by themselves).
  virtual void Trigger() = 0;
  virtual void Destroy() = 0;
  virtual bool Alive() const = 0;
};

class TimerOwner final : public Owner {
 public:
  explicit TimerOwner(std::function<void()> event)
      : timer_(std::make_unique<Timer>(10, std::move(event))) {}
  void Trigger() override {}
  void Destroy() override { timer_.reset(); }
  bool Alive() const override { return timer_ != nullptr; }

 private:
  std::unique_ptr<Timer> timer_;
};

class QueueOwner final : public Owner {
 public:
  explicit QueueOwner(std::function<void()> event)
      : event_(std::move(event)), queue_(std::make_unique<MainThreadQueue>(nullptr)) {
    queue_->Post(event_);
    queue_->Post(event_);  // queued behind the first, as a request arriving meanwhile would be
  }
  void Trigger() override {}
  void Destroy() override { queue_.reset(); }
  bool Alive() const override { return queue_ != nullptr; }

 private:
  std::function<void()> event_;
  std::unique_ptr<MainThreadQueue> queue_;
};

// As the channels use it: bytes appended, the event raised, and after each handler the next
// event raised if bytes came meanwhile.
class ReceiveOwner final : public Owner {
 public:
  explicit ReceiveOwner(std::function<void()> event)
      : buffer_(std::make_unique<dispenser::ReceiveBuffer>(
            [this, event = std::move(event)](std::uint16_t count) {
              for (std::uint16_t i = 0; i < count; ++i) buffer_->Take();
              const auto handler = event;  // this closure goes with the buffer
              handler();
            },
            [this] { buffer_->MaybeRaise(); })) {
    Trigger();
  }
  void Trigger() override {
    const std::uint8_t byte = 0x41;
    buffer_->Append({&byte, 1});
    buffer_->MaybeRaise();
  }
  void Destroy() override { buffer_.reset(); }
  bool Alive() const override { return buffer_ != nullptr; }

 private:
  std::unique_ptr<dispenser::ReceiveBuffer> buffer_;
};

using MakeOwner = std::function<std::unique_ptr<Owner>(std::function<void()> event)>;

template <typename T>
MakeOwner Make() {
  return [](std::function<void()> event) { return std::make_unique<T>(std::move(event)); };
}

struct Case {
  const char* what;
  MakeOwner make;
  bool enters_open_box;
};

const Case kCases[] = {
    {"a timer's tick during its own handler's box", Make<TimerOwner>(), true},
    {"a queued task while a task's box is open", Make<QueueOwner>(), true},
    {"bytes arriving while their handler's box is open (for up to its patience)",
     Make<ReceiveOwner>(), false},
};

class Reentry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { corvent::testing::InitGlib(); }
};

TEST_F(Reentry, AnOwnersNextEventDuringItsHandlersBoxEntersOrWaitsAsItsRuleSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<int> depth_of_event;
    int depth = 0;
    std::unique_ptr<Owner> owner;
    owner = c.make([&] {
      depth_of_event.push_back(depth);
      if (depth_of_event.size() != 1) return;
      // The first handler opens a box: a nested loop, as long as the next event may take.
      ++depth;
      owner->Trigger();
      if (c.enters_open_box) {
        EXPECT_TRUE(RunUntil([&] { return depth_of_event.size() >= 2; }));
      } else {
        corvent::testing::RunPending();  // the event would be a zero-delay source: ready now
      }
      --depth;
    });
    ASSERT_TRUE(RunUntil([&] { return depth_of_event.size() >= 2; }));
    EXPECT_EQ(depth_of_event[1], c.enters_open_box ? 1 : 0);
    owner.reset();
  }
}

TEST_F(Reentry, AHandlerMayDestroyItsOwnerAndNothingOfItRunsAfter) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int events = 0;
    std::unique_ptr<Owner> owner;
    owner = c.make([&] {
      ++events;
      owner->Destroy();
    });
    ASSERT_TRUE(RunUntil([&] { return !owner->Alive(); }));
    // The next tick, the task queued behind and the buffer's after-event were all armed or
    // queued before the handler ran; none of them may come now.
    corvent::testing::RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(events, 1);
  }
}

}  // namespace
}  // namespace corvent::app
