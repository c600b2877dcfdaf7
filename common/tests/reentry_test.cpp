// The guard's rules on a fake clock: when an owner's next event may start inside a handler
// still running, and what a handler that destroys its owner leaves untouched.
#include "common/reentry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace corvent {
namespace {

using std::chrono::milliseconds;

ReentryGuard::Clock::time_point fake_now;
ReentryGuard::Clock::time_point FakeNow() { return fake_now; }

TEST(ReentryGuard, MayEnterAsTheRuleSaysWhileHandlersRunNested) {
  const auto patient = ReentryRule::OneAtATime(milliseconds(3000));
  const struct {
    const char* what;
    ReentryRule rule;
    std::vector<int> handlers_started_at_ms;  // nested, outermost first
    int now_ms;
    bool may_enter;
  } cases[] = {
      {"nested rule, nothing running", ReentryRule::Nested(), {}, 0, true},
      {"nested rule, a handler running", ReentryRule::Nested(), {0}, 0, true},
      {"one at a time, nothing running", patient, {}, 0, true},
      {"one at a time, a handler just started", patient, {0}, 0, false},
      {"one at a time, at the patience exactly", patient, {0}, 3000, false},
      {"one at a time, past the patience", patient, {0}, 3001, true},
      {"the innermost handler counts, not the outer", patient, {0, 2000}, 4000, false},
      {"a stuck innermost lets the next in", patient, {0, 2000}, 5001, true},
  };
  for (const auto& c : cases) {
    fake_now = {};
    ReentryGuard guard(c.rule, &FakeNow);
    std::vector<std::unique_ptr<ReentryGuard::Entry>> running;
    for (const int start : c.handlers_started_at_ms) {
      fake_now = ReentryGuard::Clock::time_point(milliseconds(start));
      running.push_back(std::make_unique<ReentryGuard::Entry>(guard));
    }
    fake_now = ReentryGuard::Clock::time_point(milliseconds(c.now_ms));
    EXPECT_EQ(guard.HandlerRunning(), !c.handlers_started_at_ms.empty()) << c.what;
    EXPECT_EQ(guard.MayEnter(), c.may_enter) << c.what;
  }
}

TEST(ReentryGuard, LeavingAHandlerMakesTheOneItInterruptedInnermostAgainEvenOnAThrow) {
  fake_now = {};
  ReentryGuard guard(ReentryRule::OneAtATime(milliseconds(3000)), &FakeNow);
  bool checked = false;
  EXPECT_TRUE(guard.Run([&] {
    fake_now += milliseconds(2500);
    EXPECT_THROW(guard.Run([] { throw std::runtime_error("box"); }), std::runtime_error);
    // The outer handler started at 0: at 3,001 ms it has run too long, whatever the inner did.
    fake_now = ReentryGuard::Clock::time_point(milliseconds(3001));
    EXPECT_TRUE(guard.MayEnter());
    checked = true;
  }));
  EXPECT_TRUE(checked);
  EXPECT_FALSE(guard.HandlerRunning());
}

TEST(ReentryGuard, AHandlerMayDestroyItsOwnerAndTheCallerHearsSo) {
  struct Owner {
    ReentryGuard guard{ReentryRule::Nested()};
  };
  auto owner = std::make_unique<Owner>();
  const ReentryGuard::Liveness liveness = owner->guard.liveness();
  // The entry still running when its owner went touches nothing of it afterwards.
  EXPECT_FALSE(owner->guard.Run([&] { owner.reset(); }));
  EXPECT_FALSE(liveness.OwnerAlive());

  Owner survivor;
  EXPECT_TRUE(survivor.guard.Run([] {}));
  EXPECT_TRUE(survivor.guard.liveness().OwnerAlive());
}

}  // namespace
}  // namespace corvent
