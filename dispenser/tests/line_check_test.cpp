#include "dispenser/line_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/unique_fd.h"
#include "dispenser/tests/test_support.h"

namespace corvent::dispenser {
namespace {

using namespace std::chrono_literals;
using test_support::RunFor;
using test_support::RunUntil;

class LineCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_end_ = UniqueFd(fds[0]);
    write_end_ = UniqueFd(fds[1]);
    check_ = std::make_unique<LineCheck>(read_end_.get(), 50ms, [this] { ++due_; });
  }
  void TearDown() override { check_.reset(); }

  UniqueFd read_end_, write_end_;
  int due_ = 0;
  std::unique_ptr<LineCheck> check_;
};

TEST_F(LineCheckTest, AQuietLineNeverWakesTheMainLoop) {
  RunFor(300ms);
  EXPECT_EQ(due_, 0);
}

TEST_F(LineCheckTest, WaitingBytesAreDueOncePerPeriodUntilRead) {
  ASSERT_EQ(::write(write_end_.get(), "\x06", 1), 1);
  ASSERT_TRUE(RunUntil([&] { return due_ >= 1; }));
  // Left unread, they are due again a period later, not in a spin.
  RunFor(200ms);
  EXPECT_GE(due_, 2);
  EXPECT_LE(due_, 6);
  char byte = 0;
  ASSERT_EQ(::read(read_end_.get(), &byte, 1), 1);
  RunFor(100ms);
  const int after_read = due_;
  RunFor(300ms);
  EXPECT_EQ(due_, after_read);
}

// The main loop's own watch takes bytes as the driver reports them; the look only wakes it
// for bytes that nothing took.
TEST_F(LineCheckTest, BytesTakenWithinAPeriodAreNeverDue) {
  int due = 0;
  LineCheck slow(read_end_.get(), 500ms, [&] { ++due; });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(write_end_.get(), "\x06", 1), 1);
    RunFor(20ms);  // reported by now, and taken well within the period
    char byte = 0;
    ASSERT_EQ(::read(read_end_.get(), &byte, 1), 1);
    RunFor(700ms);
  }
  EXPECT_EQ(due, 0);
}

TEST_F(LineCheckTest, EveryLookIsDueWhileTheChannelAsksForIt) {
  check_->SetEveryLook(true);
  ASSERT_TRUE(RunUntil([&] { return due_ >= 4; }));
  check_->SetEveryLook(false);
  RunFor(100ms);
  const int stopped_at = due_;
  RunFor(300ms);
  EXPECT_EQ(due_, stopped_at);
}

TEST_F(LineCheckTest, NothingIsDueOnceDestroyedWithBytesWaiting) {
  ASSERT_EQ(::write(write_end_.get(), "\x06", 1), 1);
  ASSERT_TRUE(RunUntil([&] { return due_ >= 1; }));
  check_.reset();
  const int at_end = due_;
  RunFor(200ms);
  EXPECT_EQ(due_, at_end);
}

}  // namespace
}  // namespace corvent::dispenser
