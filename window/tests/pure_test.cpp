// Report texts, titles, the log's lines and the layout arithmetic: no display needed.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kiosk/log_line.h"
#include "window/activity_log_lines.h"
#include "window/failure_text.h"
#include "window/layout.h"

namespace corvent::app {
namespace {

// The last byte decides: a stop is added only if it sorts above '.' (0x2E). So '/' (0x2F) and '7'
// (0x37) gain one, while '!' (0x21), ')' (0x29) and a space (0x20) don't, and empty text stays
// empty.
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

// The last byte, 0xE2, must be compared as unsigned: as a signed char it is -30, which would sort
// before the full stop and add nothing.
TEST(ErrorBoxText, BytesAboveAsciiSortAfterTheFullStop) {
  EXPECT_EQ(ErrorBoxText("\xA6\xE2"), "\xA6\xE2.");
}

TEST(LastChanceText, FollowsTheReportFormat) {
  EXPECT_EQ(LastChanceText("ESocketBindError", "corvent", 0,
                           "Could not bind socket. Address and port are already in use."),
            "Exception ESocketBindError in module corvent at 00000000.\n"
            "Could not bind socket. Address and port are already in use.");
  // The address is padded to eight upper-case hex digits, and the message gains its stop by the
  // same rule as an error box.
  EXPECT_EQ(
      LastChanceText("EFileOpenError", "corvent", 0x1234abcd, "Cannot open file /x/Corvent.ini"),
      "Exception EFileOpenError in module corvent at 1234ABCD.\n"
      "Cannot open file /x/Corvent.ini.");
  // An empty message gets no stop, but the line break before it stays.
  EXPECT_EQ(LastChanceText("E", "corvent", 0, ""), "Exception E in module corvent at 00000000.\n");
}

TEST(ProgramTitle, TakesTheFileNameUpToItsFirstFullStop) {
  EXPECT_EQ(ProgramTitle("corvent"), "Corvent");
  EXPECT_EQ(ProgramTitle("/opt/corvent/corvent"), "Corvent");
  // The first letter is raised and the others are lowered.
  EXPECT_EQ(ProgramTitle("ABC.exe"), "Abc");
  EXPECT_EQ(ProgramTitle("my.kiosk.bin"), "My");
}

// A character split by the log's cut shows as any invalid text does.
TEST(LogRowText, ShowsALineCutInsideACharacter) {
  // "é" is two bytes, and only its first is kept.
  const std::string split = std::string(kiosk::kMaxLogLineBytes - 1, 'a') + "\xC3\xA9";
  // 4095 letters and two bytes make 4097, one over the limit, so the cut leaves 0xC3 alone at the
  // end.
  const std::string kept = kiosk::BoundedLogLine(split);
  EXPECT_EQ(kept, split.substr(0, kiosk::kMaxLogLineBytes) + " [cut: 4097 bytes in all]");
  EXPECT_EQ(LogRowText(kept),
            std::string(kiosk::kMaxLogLineBytes - 1, 'a') + "\uFFFD [cut: 4097 bytes in all]");
}

TEST(DisplayText, CutsAtNulAndNeverPassesInvalidText) {
  // The explicit length, 6 + 1 + 5, keeps the NUL in the string; a plain literal would end before
  // it.
  EXPECT_EQ(DisplayText(std::string("before\0after", 12)), "before");
  EXPECT_EQ(DisplayText(""), "");
  EXPECT_EQ(DisplayText("plain"), "plain");
  // 0xA6 continues no character and 0xE2 starts one that 'y' can't continue, so both are invalid,
  // yet their neighbours must survive.
  const std::string shown = DisplayText("x\xA6\xE2y");
  EXPECT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr));
  EXPECT_EQ(shown.front(), 'x');
  EXPECT_EQ(shown.back(), 'y');
}

TEST(Layout, ScalesByTheFontResolution) {
  EXPECT_DOUBLE_EQ(layout::ScaleFactor(96), 1.0);
  EXPECT_DOUBLE_EQ(layout::ScaleFactor(120), 1.25);
  EXPECT_EQ(layout::Scaled(59, 1.0), 59);
  // 73.75 goes up and 776.25 below goes down: rounding is to the nearest pixel, not truncation.
  EXPECT_EQ(layout::Scaled(59, 1.25), 74);
  EXPECT_EQ(layout::Scaled(621, 1.25), 776);
  EXPECT_EQ(layout::Scaled(232, 1.25), 290);
}

}  // namespace
}  // namespace corvent::app
