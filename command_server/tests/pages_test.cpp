/*
 * Checks the fixed page constants byte for byte and the functions that put a time into a page.
 * Calendar fields go through Time into DateTimeText, and TestPageText joins that text to
 * TestPagePrefix. The table page is rebuilt from small pieces and compared with TablePage, so a
 * changed byte shows up in the size of one piece as well as in the whole.
 */
#include "command_server/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvent::command_server {
namespace {

// The search resumes one character after the last hit, so overlapping hits count: "aa" is found
// twice in "aaa".
std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4. The
// weekday and day of the year stay zero.
std::tm Time(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(PagesTest, TestPagePrefixIsItsFortyTwoBytes) {
  // The pieces add up to 26 + 6 + 1 + 8 + 1 = 42 bytes.
  const std::string expected = std::string("this is my test string....") +
                               "\xA5\x5B\xA4\xA4\xA4\xE5" + "\x0D" +
                               "\xB2\x7B\xA6\x62\xAE\xC9\xB6\xA1" + "\x3A";
  EXPECT_EQ(std::string(TestPagePrefix), expected);
  EXPECT_EQ(TestPagePrefix.size(), 42u);
  // The carriage return has no line feed after it.
  EXPECT_EQ(TestPagePrefix.find('\n'), std::string_view::npos);
}

TEST(PagesTest, DateTimeTextPadsEveryField) {
  // Year 999 shows that the year too is filled to four digits.
  const std::pair<std::tm, std::string> cases[] = {
      {Time(2024, 5, 17, 14, 3, 9), "2024/05/17 14:03:09"},
      {Time(2025, 1, 3, 9, 5, 7), "2025/01/03 09:05:07"},
      {Time(2024, 12, 31, 0, 0, 30), "2024/12/31 00:00:30"},
      {Time(2023, 10, 10, 23, 59, 59), "2023/10/10 23:59:59"},
      {Time(999, 1, 1, 12, 0, 0), "0999/01/01 12:00:00"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(DateTimeText(time), text);
}

TEST(PagesTest, TestPageTextIsThePrefixAndTheTime) {
  const std::string text = TestPageText(Time(2024, 5, 17, 14, 3, 9));
  EXPECT_EQ(text, std::string(TestPagePrefix) + "2024/05/17 14:03:09");
  // 42 bytes of prefix and 19 of date and time.
  EXPECT_EQ(text.size(), 61u);
}

TEST(PagesTest, TablePageIsBuiltFromItsParts) {
  const std::string opening = R"(<Table Border="1" CellPadding="5">)";
  const auto plain = [](std::string text) {
    return R"(<TD HEIGHT="30" WIDTH="30">)" + text + "</TD>";
  };
  const std::string row1 = "<TR>" + plain("Black") + plain("Navy") + "</TR>";
  const std::string row2 = "<TR>" + plain("#000000") + plain("#000080") + "</TR>";
  // The raw literal would keep a \x escape as plain text, so the four bytes stand in an ordinary
  // literal that the compiler joins on.
  const std::string dark =
      R"(<TD HEIGHT="30" WIDTH="14%" FGCOLOR="WHITE" BGCOLOR="#000000"><FONT COLOR="WHITE">)"
      "\xA6\xC7\xA6\xE2</TD>";
  const std::string blue =
      R"(<TD HEIGHT="30" WIDTH="14%" BGCOLOR="#000080"><FONT COLOR="WHITE">201</FONT></TD>)";
  const std::string row3 = "<TR>" + dark + blue + dark + blue + dark + blue + dark + "</TR>";
  const std::string closing = "</TABLE>";

  EXPECT_EQ(opening.size(), 34u);
  EXPECT_EQ(row1.size(), 82u);
  EXPECT_EQ(row2.size(), 87u);
  EXPECT_EQ(dark.size(), 91u);
  EXPECT_EQ(blue.size(), 81u);
  // Four dark and three blue cells inside the row tags: 4 * 91 + 3 * 81 + 9.
  EXPECT_EQ(row3.size(), 616u);
  EXPECT_EQ(closing.size(), 8u);
  EXPECT_EQ(std::string(TablePage), opening + row1 + row2 + row3 + closing);

  // 34 + 82 + 87 + 616 + 8.
  EXPECT_EQ(TablePage.size(), 827u);
  EXPECT_EQ(Count(TablePage, "\xA6\xC7\xA6\xE2"), 4u);
  EXPECT_EQ(Count(TablePage, "201"), 3u);
  EXPECT_EQ(TablePage.find_first_of("\r\n"), std::string_view::npos);
}

}  // namespace
}  // namespace corvent::command_server
