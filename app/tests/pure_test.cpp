// Report texts, titles, the log's lines and the layout arithmetic: no display needed.
#include <glib.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/activity_log_lines.h"
#include "app/failure_report.h"
#include "app/layout.h"
#include "app/main_window.h"
#include "app/web_recovery.h"
#include "common/failure.h"
#include "kiosk/log_line.h"

namespace corvent::app {
namespace {

// The comparison is by byte value, with the full stop at 0x2E. Space (0x20), exclamation mark
// (0x21) and closing bracket (0x29) sort before it and stay bare, while the slash (0x2F), digits
// and letters sort after it and gain one.
TEST(ErrorBoxText, AddsAFullStopOnlyAfterCharactersThatSortAfterIt) {
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"ie_BadId - Specified comport doesn't exist", "ie_BadId - Specified comport doesn't exist."},
      {"Done.", "Done."},
      {"Really!", "Really!"},
      {"(see above)", "(see above)"},
      {"trailing space ", "trailing space "},
      {"", ""},
      {"ends in slash/", "ends in slash/."},
      {"ends in digit 7", "ends in digit 7."},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << c.message;
}

// The last byte, 0xE2, has to be compared as unsigned: as a signed char it would be negative, sort
// before the full stop and get none.
TEST(ErrorBoxText, BytesAboveAsciiSortAfterTheFullStop) {
  EXPECT_EQ(ErrorBoxText("\xA6\xE2"), "\xA6\xE2.");
}

TEST(LastChanceText, FollowsTheReportFormat) {
  EXPECT_EQ(LastChanceText("ESocketBindError", "corvent", 0,
                           "Could not bind socket. Address and port are already in use."),
            "Exception ESocketBindError in module corvent at 00000000.\n"
            "Could not bind socket. Address and port are already in use.");
  // The address prints as eight upper-case hexadecimal digits, padded with zeros. The message
  // gains a full stop here because it ends in a letter; the one above already has its own.
  EXPECT_EQ(
      LastChanceText("EFileOpenError", "corvent", 0x1234abcd, "Cannot open file /x/Corvent.ini"),
      "Exception EFileOpenError in module corvent at 1234ABCD.\n"
      "Cannot open file /x/Corvent.ini.");
  // An empty message gets no full stop, so the report ends with the line break after the address.
  EXPECT_EQ(LastChanceText("E", "corvent", 0, ""), "Exception E in module corvent at 00000000.\n");
}

TEST(ProgramTitle, TakesTheFileNameUpToItsFirstFullStop) {
  EXPECT_EQ(ProgramTitle("corvent"), "Corvent");
  EXPECT_EQ(ProgramTitle("/opt/corvent/corvent"), "Corvent");
  EXPECT_EQ(ProgramTitle("ABC.exe"), "Abc");
  EXPECT_EQ(ProgramTitle("my.kiosk.bin"), "My");
}

// Failure is itself a std::runtime_error, so the name it carries has to win over its C++ type;
// other exceptions are named by their readable type.
TEST(DescribeFailure, NamesOurFailuresAndOthers) {
  auto ours = DescribeFailure(std::make_exception_ptr(Failure("ETest", "boom")));
  EXPECT_EQ(ours.class_name, "ETest");
  EXPECT_EQ(ours.message, "boom");
  auto other = DescribeFailure(std::make_exception_ptr(std::out_of_range("range")));
  EXPECT_EQ(other.class_name, "std::out_of_range");
  EXPECT_EQ(other.message, "range");
}

// A character split by the log's cut shows as any invalid text does.
TEST(LogRowText, ShowsALineCutInsideACharacter) {
  // "é" is two bytes, and only its first is kept.
  const std::string split = std::string(kiosk::kMaxLogLineBytes - 1, 'a') + "\xC3\xA9";
  // 4095 letters plus two bytes make 4097, one over the limit, so the cut drops only the second
  // byte of the last character.
  const std::string kept = kiosk::BoundedLogLine(split);
  EXPECT_EQ(kept, split.substr(0, kiosk::kMaxLogLineBytes) + " [cut: 4097 bytes in all]");
  EXPECT_EQ(LogRowText(kept),
            std::string(kiosk::kMaxLogLineBytes - 1, 'a') + "\uFFFD [cut: 4097 bytes in all]");
}

TEST(DisplayText, CutsAtNulAndNeverPassesInvalidText) {
  // The explicit length of 12 (6 + 1 + 5) carries the NUL into the string; without it the
  // constructor would stop there and the cut would go untested.
  EXPECT_EQ(DisplayText(std::string("before\0after", 12)), "before");
  EXPECT_EQ(DisplayText(""), "");
  EXPECT_EQ(DisplayText("plain"), "plain");
  // 0xA6 continues no character and 0xE2 starts one that never completes. Their replacement is
  // left open; only valid UTF-8 and intact neighbours are required.
  const std::string shown = DisplayText("x\xA6\xE2y");
  EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr));
  EXPECT_EQ(shown.front(), 'x');
  EXPECT_EQ(shown.back(), 'y');
}

TEST(Layout, ScalesByTheFontResolution) {
  EXPECT_DOUBLE_EQ(layout::ScaleFactor(96), 1.0);
  EXPECT_DOUBLE_EQ(layout::ScaleFactor(120), 1.25);
  EXPECT_EQ(layout::Scaled(59, 1.0), 59);
  // Sizes round to the nearest pixel: 73.75 goes up to 74, while 776.25 below goes down to 776.
  EXPECT_EQ(layout::Scaled(59, 1.25), 74);
  EXPECT_EQ(layout::Scaled(621, 1.25), 776);
  EXPECT_EQ(layout::Scaled(232, 1.25), 290);
}

TEST(CrashBackoff, AtOnceThenDoublingToTheCapWhileThePageKeepsDying) {
  CrashBackoff backoff;
  auto now = CrashBackoff::Clock::now();
  std::vector<long> delays;
  for (int i = 0; i < 11; ++i) {
    delays.push_back(static_cast<long>(backoff.OnTerminated(now).count()));
    // Time is passed in, so nothing really waits. Each page stands for only 2 s, too short to
    // reset the schedule, and the step after 64 is capped at 100 instead of reaching 128.
    now += std::chrono::seconds(delays.back()) + std::chrono::milliseconds(300);
    backoff.OnLoaded(now);  // the home page commits, then dies within seconds
    now += std::chrono::seconds(2);
  }
  EXPECT_EQ(delays, (std::vector<long>{0, 1, 2, 4, 8, 16, 32, 64, 100, 100, 100}));
}

// The boundary is inclusive: standing for exactly kStable resets the delay to 0, one second less
// continues with 4.
TEST(CrashBackoff, APageThatStoodStartsTheScheduleAgain) {
  const struct {
    std::optional<std::chrono::seconds> loaded_for;  // none: nothing loaded since
    long next_delay;
  } cases[] = {
      {std::nullopt, 4},
      {CrashBackoff::kStable - std::chrono::seconds(1), 4},
      {CrashBackoff::kStable, 0},
      {std::chrono::hours(5), 0},
  };
  for (const auto& c : cases) {
    CrashBackoff backoff;
    auto now = CrashBackoff::Clock::now();
    for (int i = 0; i < 3; ++i) backoff.OnTerminated(now);  // 0, 1, 2 used up
    if (c.loaded_for) {
      backoff.OnLoaded(now);
      now += *c.loaded_for;
    }
    EXPECT_EQ(backoff.OnTerminated(now).count(), c.next_delay)
        << (c.loaded_for ? c.loaded_for->count() : -1);
  }
}

// A handler that runs a loop of its own (an error box) still gets the next ticks inside it, and
// may destroy its timer there.
TEST(Timer, TicksInsideItsOwnHandlersLoopAndMayBeDestroyedThere) {
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  auto nested = Glib::MainLoop::create(false);
  timer = std::make_unique<Timer>(10, [&] {
    // Tick 1 stays inside the nested loop while ticks 2 and 3 run; tick 3 destroys the timer with
    // both handler calls still on the stack.
    if (++ticks == 1) {
      // If no further ticks arrive, this ends the nested loop after 5 s, so the test fails on the
      // count instead of hanging.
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
  // Three ticks need about 30 ms; the rest of the 300 ms would expose any tick after the timer is
  // destroyed.
  Glib::signal_timeout().connect_once([&] { outer->quit(); }, 300);
  outer->run();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(timer, nullptr);
}

}  // namespace
}  // namespace corvent::app
