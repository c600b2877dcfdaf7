#include "window/activity_log_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvent::app {
namespace {

constexpr int kRow = 10;   // a row's height
constexpr int kView = 50;  // the view's: five rows

// A log of `count` lines ("line 0" oldest) in a view of kView pixels, flushed, with the range
// set for `ranged` lines and the rows in view drawn.
ActivityLogModel Settled(int count, int ranged) {
  ActivityLogModel model(1000);
  model.SetRowHeight(kRow);
  model.SetHeight(kView);
  for (int i = 0; i < count; ++i) model.AddLine("line " + std::to_string(i));
  model.Flush();
  model.TakeTopWanted();
  model.RangeSet(std::max<double>(kView, ranged * kRow));
  const auto [first, end] = model.RowsInView();
  model.Drawn(first, end);
  return model;
}

TEST(ActivityLogModel, NewestFirstAndCappedFromTheBottom) {
  ActivityLogModel log(3);
  EXPECT_FALSE(log.AddLine("06"));
  EXPECT_FALSE(log.AddLine("15"));
  EXPECT_FALSE(log.AddLine("40"));
  EXPECT_EQ(log.at(0), "40");
  EXPECT_EQ(log.at(2), "06");
  EXPECT_TRUE(log.AddLine("41"));  // the oldest goes
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.at(0), "41");
  EXPECT_EQ(log.at(2), "15");
  EXPECT_EQ(ActivityLogModel().cap(), 10000u);
}

// Lines wait for a flush, which selects the top line and brings it into view; the selection
// stays as it is until then.
TEST(ActivityLogModel, FlushSelectsTheTopLineAndBringsItIntoView) {
  ActivityLogModel model = Settled(30, 30);
  EXPECT_FALSE(model.pending());
  EXPECT_FALSE(model.Flush());
  EXPECT_TRUE(model.Select(7));
  EXPECT_FALSE(model.Select(7));
  model.SetTop(120);
  model.AddLine("new");
  EXPECT_TRUE(model.pending());
  EXPECT_EQ(model.selected(), 7);
  EXPECT_TRUE(model.Flush());
  EXPECT_EQ(model.selected(), 0);
  EXPECT_EQ(model.TakeTopWanted(), 0.0);
  EXPECT_EQ(model.TakeTopWanted(), std::nullopt) << "asked once";

  EXPECT_TRUE(model.Select(-5));
  EXPECT_EQ(model.selected(), -1) << "no line there";
  EXPECT_FALSE(model.Select(31));
}

TEST(ActivityLogModel, TopWantedBringsTheRowJustIntoView) {
  const struct {
    double top;
    unsigned row;
    std::optional<double> wanted;
  } cases[] = {
      {0, 0, std::nullopt},  // in view
      {0, 4, std::nullopt},  // the last row in view
      {0, 5, 10.0},          // one below: the view moves one row down
      {0, 20, 160.0},        // its bottom at the view's bottom
      {100, 3, 30.0},        // above: its top at the view's top
      {100, 12, std::nullopt},
      {95, 9, 90.0},  // partly hidden at the top
  };
  for (const auto& c : cases) {
    ActivityLogModel model = Settled(30, 30);
    model.SetTop(c.top);
    model.BringIntoView(c.row);
    EXPECT_EQ(model.TakeTopWanted(), c.wanted) << "top " << c.top << ", row " << c.row;
  }
}

TEST(ActivityLogModel, RowsInViewCoverTheViewAndStopAtTheLastLine) {
  const struct {
    int lines;
    double top;
    unsigned first, end;
  } cases[] = {
      {30, 0, 0, 5}, {30, 5, 0, 6}, {30, 250, 25, 30}, {3, 0, 0, 3}, {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ActivityLogModel model = Settled(c.lines, c.lines);
    model.SetTop(c.top);
    EXPECT_EQ(model.RowsInView(), std::make_pair(c.first, c.end))
        << c.lines << " lines, top " << c.top;
  }
  ActivityLogModel unmeasured;
  unmeasured.AddLine("x");
  EXPECT_EQ(unmeasured.RowsInView(), std::make_pair(0u, 0u)) << "no row height yet";
  EXPECT_EQ(unmeasured.RangeToSet(), std::nullopt);
}

// The range each line asks for, and when it may wait: a longer range changes nothing drawn
// while the view is at the top and either the scroll bar is faded out (once the view can
// move) or the slider is at its shortest before and after (page² / range < 1 pixel).
TEST(ActivityLogModel, RangeIsSetUnlessItWouldChangeNothingDrawn) {
  const struct {
    const char* what;
    int lines, ranged;
    double top;
    bool bar_hidden;
    std::optional<double> set;
  } cases[] = {
      {"set already", 30, 30, 0, false, std::nullopt},
      {"a new line, bar shown", 31, 30, 0, false, 310.0},
      {"a new line, bar faded out", 31, 30, 0, true, std::nullopt},
      {"faded out, but the view could not move yet", 6, 5, 0, true, 60.0},
      {"faded out, view moved", 31, 30, 20, true, 310.0},
      {"never below the view", 2, 1, 0, false, std::nullopt},
      {"slider at its shortest before and after", 301, 300, 0, false, std::nullopt},
      {"slider at its shortest only after", 251, 249, 0, false, 2510.0},
      {"slider at its shortest, view moved", 301, 300, 10, false, 3010.0},
  };
  for (const auto& c : cases) {
    ActivityLogModel model = Settled(c.lines, c.ranged);
    model.SetTop(c.top);
    model.SetScrollBarHidden(c.bar_hidden);
    EXPECT_EQ(model.RangeToSet(), c.set) << c.what;
  }
}

// A new page or step is set even while the range could wait, and so is a range that a view
// moving to its row needs.
TEST(ActivityLogModel, NewViewHeightRowHeightOrMoveSetsTheRange) {
  ActivityLogModel taller = Settled(31, 30);
  taller.SetScrollBarHidden(true);
  ASSERT_EQ(taller.RangeToSet(), std::nullopt);
  taller.SetHeight(60);
  EXPECT_EQ(taller.RangeToSet(), 310.0);
  taller.RangeSet(310.0);
  EXPECT_EQ(taller.RangeToSet(), std::nullopt);

  ActivityLogModel font = Settled(31, 30);
  font.SetScrollBarHidden(true);
  font.SetRowHeight(12);
  EXPECT_EQ(font.RangeToSet(), 372.0);

  ActivityLogModel moving = Settled(31, 30);
  moving.SetScrollBarHidden(true);
  moving.BringIntoView(30);
  EXPECT_EQ(moving.RangeToSet(), 310.0);
  moving.BringIntoView(2);
  EXPECT_EQ(moving.RangeToSet(), std::nullopt) << "row 2 is in view: nothing moves";
}

// A line that changes nothing drawn is taken without a frame: the top selected and in view,
// every row in view showing the same line as before, and the range free to wait.
TEST(ActivityLogModel, PendingLinesChangeWhatIsDrawnUnlessEveryRowStaysAlike) {
  const auto alike = [](int count) {
    ActivityLogModel model(1000);
    model.SetRowHeight(kRow);
    model.SetHeight(kView);
    for (int i = 0; i < count; ++i) model.AddLine("06");
    model.Flush();
    model.TakeTopWanted();
    model.RangeSet(count * kRow);
    model.Drawn(0, 5);
    model.SetScrollBarHidden(true);
    return model;
  };
  const struct {
    const char* what;
    std::string line;
    int select;
    double top;
    bool bar_hidden;
    bool changes;
  } cases[] = {
      {"the same answer again", "06", 0, 0, true, false},
      {"another answer", "15", 0, 0, true, true},
      {"another line selected", "06", 3, 0, true, true},
      {"view scrolled down", "06", 0, 20, true, true},
      {"scroll bar shown: the range changes", "06", 0, 0, false, true},
  };
  for (const auto& c : cases) {
    ActivityLogModel model = alike(30);
    model.Select(c.select);
    model.SetTop(c.top);
    model.SetScrollBarHidden(c.bar_hidden);
    if (c.top > 0) model.Drawn(model.RowsInView().first, model.RowsInView().second);
    if (c.select != 0) model.Drawn(0, 5);
    ASSERT_TRUE(model.DrawnRowsCurrent()) << c.what;
    model.AddLine(c.line);
    EXPECT_EQ(model.PendingChangesDrawing(), c.changes) << c.what;
  }

  ActivityLogModel fresh = alike(30);
  fresh.ForgetDrawn();
  fresh.AddLine("06");
  EXPECT_TRUE(fresh.PendingChangesDrawing()) << "nothing drawn stands";
}

}  // namespace
}  // namespace corvent::app
