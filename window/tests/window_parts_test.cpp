// Parts of the window that need GLib's main loop or its error type, but no display.
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/failure.h"
#include "window/failure_report.h"
#include "window/main_window.h"

namespace corvent::app {
namespace {

TEST(DescribeFailure, NamesOurFailuresAndOthers) {
  auto ours = DescribeFailure(std::make_exception_ptr(Failure("ETest", "boom")));
  EXPECT_EQ(ours.class_name, "ETest");
  EXPECT_EQ(ours.message, "boom");
  auto other = DescribeFailure(std::make_exception_ptr(std::out_of_range("range")));
  EXPECT_EQ(other.class_name, "std::out_of_range");
  EXPECT_EQ(other.message, "range");
}

// A handler that runs a loop of its own (an error box) still gets the next ticks inside it, and
// may destroy its timer there.
TEST(Timer, TicksInsideItsOwnHandlersLoopAndMayBeDestroyedThere) {
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  auto nested = Glib::MainLoop::create(false);
  timer = std::make_unique<Timer>(10, [&] {
    if (++ticks == 1) {
      auto give_up = Glib::signal_timeout().connect(
          [&] {
            nested->quit();
            return false;
          },
          5000);
      nested->run();
      give_up.disconnect();
    } else if (ticks == 3) {
      timer.reset();
      nested->quit();
    }
  });
  auto outer = Glib::MainLoop::create(false);
  Glib::signal_timeout().connect_once([&] { outer->quit(); }, 300);
  outer->run();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(timer, nullptr);
}

}  // namespace
}  // namespace corvent::app
