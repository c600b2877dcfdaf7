/*
 * Checks the journal line in two steps: first its exact bytes with a fixed stamp, then a real
 * write to a captured standard error, where the current time is matched only by its digit pattern.
 */
#include "common/time_stamp.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/process_output.h"

namespace corvent {
namespace {

TEST(JournalLine, OneLineWithTheStampAndTheProgramEachLineBreakASpace) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"serial line /dev/ttyS2 works again",
       "2026-12-17 06:51:26 corvent: serial line /dev/ttyS2 works again\n"},
      {"", "2026-12-17 06:51:26 corvent: \n"},
      {"error: two\r\nlines\n", "2026-12-17 06:51:26 corvent: error: two  lines \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(JournalLine("2026-12-17 06:51:26", c.text), c.line);
  // Bytes are kept as they are, NUL included: the journal is no display.
  using namespace std::string_literals;
  // The s literals carry their length, so the NUL inside reaches the function and the comparison
  // instead of ending the text early.
  EXPECT_EQ(JournalLine("t", "a\0\xff"s), "t corvent: a\0\xff\n"s);
}

TEST(WriteJournalLine, WritesTheLineToStandardError) {
  testing::CapturedStderr captured("journal");
  WriteJournalLine("settings write-back failed: disk\nfull");
  WriteJournalLine("second");
  // regex_match must cover the whole captured text, so an extra line or a missing newline fails
  // too.
  EXPECT_TRUE(std::regex_match(captured.Text(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d corvent: "
                                          "settings write-back failed: disk full\n"
                                          "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d corvent: "
                                          "second\n")))
      << captured.Text();
}

}  // namespace
}  // namespace corvent
