#include "dispenser/line_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/unique_fd.h"
#include "dispenser/tests/stepped_line_wait.h"
#include "dispenser/tests/test_support.h"

namespace corvent::dispenser {
namespace {

using namespace std::chrono_literals;
using test_support::RunPending;
using test_support::RunUntil;

// The look runs on a stepped clock: each Step is one period over.
class LineCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_end_ = UniqueFd(fds[0]);
    write_end_ = UniqueFd(fds[1]);
    check_ = std::make_unique<LineCheck>(
        read_end_.get(), 50ms, [this] { ++due_; }, time_);
    ASSERT_TRUE(time_.AwaitWaiting());
  }
  void TearDown() override { check_.reset(); }

  void Arrive() { ASSERT_EQ(::write(write_end_.get(), "\x06", 1), 1); }
  void Take() {
    char byte = 0;
    ASSERT_EQ(::read(read_end_.get(), &byte, 1), 1);
  }

  UniqueFd read_end_, write_end_;
  SteppedLineWait time_;
  int due_ = 0;
  std::unique_ptr<LineCheck> check_;
};

// At rest the thread waits with no time-out: steps that find the line quiet wake nobody.
TEST_F(LineCheckTest, AQuietLineWakesNeitherTheThreadNorTheMainLoop) {
  ASSERT_TRUE(time_.StepAndRun(6));
  EXPECT_EQ(time_.Wakes(), 0u);
  EXPECT_EQ(due_, 0);
}

TEST_F(LineCheckTest, WaitingBytesAreDueOncePerPeriodUntilRead) {
  ASSERT_TRUE(time_.StepAndRun(3));  // long at rest first
  Arrive();
  ASSERT_TRUE(time_.StepAndRun(1));  // reported
  EXPECT_EQ(due_, 0);
  ASSERT_TRUE(time_.StepAndRun(1));  // a period later, still there
  EXPECT_EQ(due_, 1);
  // Left unread, they are due again a period later, not in a spin.
  ASSERT_TRUE(time_.StepAndRun(4));
  EXPECT_GE(due_, 2);
  EXPECT_LE(due_, 5);
  Take();
  ASSERT_TRUE(time_.StepAndRun(2));
  const int after_read = due_;
  ASSERT_TRUE(time_.StepAndRun(6));
  EXPECT_EQ(due_, after_read);
}

// The main loop's own watch takes bytes as the driver reports them; the look only wakes it
// for bytes that nothing took.
TEST_F(LineCheckTest, BytesTakenWithinAPeriodAreNeverDue) {
  for (int i = 0; i < 3; ++i) {
    Arrive();
    ASSERT_TRUE(time_.StepAndRun(1));  // reported in this period, taken before the next ends
    Take();
    ASSERT_TRUE(time_.StepAndRun(2));
  }
  EXPECT_EQ(due_, 0);
  // Back at rest.
  const auto wakes = time_.Wakes();
  ASSERT_TRUE(time_.StepAndRun(6));
  EXPECT_EQ(time_.Wakes(), wakes);
}

TEST_F(LineCheckTest, EveryLookIsDueWhileTheChannelAsksForIt) {
  // The thread waits with no time-out; the call alone gets it to count periods again.
  check_->SetEveryLook(true);
  ASSERT_TRUE(time_.AwaitWaiting(/*bounded=*/true));
  ASSERT_TRUE(time_.StepAndRun(4));
  EXPECT_EQ(due_, 4);
  check_->SetEveryLook(false);
  ASSERT_TRUE(time_.StepAndRun(6));
  EXPECT_EQ(due_, 4);
  // Asked again, after a look at rest.
  check_->SetEveryLook(true);
  ASSERT_TRUE(time_.AwaitWaiting(/*bounded=*/true));
  ASSERT_TRUE(time_.StepAndRun(1));
  EXPECT_EQ(due_, 5);
}

TEST_F(LineCheckTest, NothingIsDueOnceDestroyedWithBytesWaiting) {
  Arrive();
  ASSERT_TRUE(time_.StepAndRun(2));
  ASSERT_EQ(due_, 1);
  ASSERT_TRUE(time_.StepAndRun(1));
  ASSERT_TRUE(time_.Step());  // due again, not yet dispatched
  check_.reset();
  RunPending();
  EXPECT_EQ(due_, 1);
}

// The real clock: a period is the period given.
TEST(LineCheckOnTheRealClock, WaitingBytesAreDueAPeriodLater) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  int due = 0;
  LineCheck check(read_end.get(), 50ms, [&] { ++due; });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(write_end.get(), "\x06", 1), 1);
  ASSERT_TRUE(RunUntil([&] { return due >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// On a quiet line the thread waits with no time-out; asking for every look must still reach it.
TEST(LineCheckOnTheRealClock, AskingForEveryLookStartsThemOnAQuietLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  int due = 0;
  LineCheck check(read_end.get(), 50ms, [&] { ++due; });
  check.SetEveryLook(true);
  ASSERT_TRUE(RunUntil([&] { return due >= 2; }));
  check.SetEveryLook(false);
}

}  // namespace
}  // namespace corvent::dispenser
