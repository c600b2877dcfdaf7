// The watchdog under an error box: the box's own loop keeps the pings going, so an open box
// is not taken for a hang.
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "app/failure_report.h"
#include "app/service_supervision.h"
#include "app/tests/notify_receiver.h"
#include "app/tests/test_support.h"

namespace corvent::app {
namespace {

using corvent::testing::NotifyReceiver;
using corvent::testing::RunUntil;
using namespace std::chrono_literals;

TEST(SupervisionUnderAnErrorBox, WatchdogPingsGoOnWhileTheBoxIsOpen) {
  const std::string address = "@corvent-box-test-" + std::to_string(::getpid());
  NotifyReceiver manager(address);
  auto socket = NotifySocket::Open(address);
  ASSERT_TRUE(socket);
  ServiceSupervision supervision(std::move(*socket), 100ms);
  Gtk::Window parent;
  parent.present();

  // The box opens from a timer's handler, as a failing tick's would; only its loop turns the
  // main context while the two checks below run.
  int open_at_start = -1, open_at_end = -1;
  std::size_t pings_at_start = 0, pings_at_end = 0;
  bool box_closed = false;
  Glib::signal_timeout().connect_once(
      [&] {
        ShowErrorBox(&parent, "Corvent", "Something went wrong");
        box_closed = true;
      },
      10);
  Glib::signal_timeout().connect_once(
      [&] {
        open_at_start = OpenBoxCount();
        pings_at_start = manager.Count("WATCHDOG=1");
      },
      300);
  Glib::signal_timeout().connect_once(
      [&] {
        open_at_end = OpenBoxCount();
        pings_at_end = manager.Count("WATCHDOG=1");
        DismissOpenBoxes();
      },
      1800);
  ASSERT_TRUE(RunUntil([&] { return box_closed; }, 20s));

  EXPECT_EQ(open_at_start, 1);
  EXPECT_EQ(open_at_end, 1);
  // 1.5 s at one ping per 100 ms; a loaded machine may lose a few.
  EXPECT_GE(pings_at_end - pings_at_start, 10u);
}

}  // namespace
}  // namespace corvent::app
