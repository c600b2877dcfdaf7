#include "kiosk/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace corvent::kiosk {
namespace {

TEST(BoundedLogLine, KeepsShortLinesAndCutsLongOnesWithTheirLength) {
  const std::string start(kMaxLogLineBytes, 'x');
  struct Case {
    std::size_t size;
    std::string expected;
  } cases[] = {
      {0, ""},
      {1, "x"},
      {kMaxLogLineBytes - 1, std::string(kMaxLogLineBytes - 1, 'x')},
      {kMaxLogLineBytes, start},
      {kMaxLogLineBytes + 1, start + " [cut: 4097 bytes in all]"},
      {1024 * 1024, start + " [cut: 1048576 bytes in all]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoundedLogLine(std::string(c.size, 'x')), c.expected) << c.size << " bytes";
  }
}

TEST(BoundedLogLine, ACutLineStaysAsItIsWhenCutAgain) {
  const std::string start(kMaxLogLineBytes, 'x');
  const std::string cut = BoundedLogLine(std::string(5000, 'x'));
  EXPECT_EQ(BoundedLogLine(cut), cut);
  // Only a mark that is whole and right after the kept bytes counts as one.
  for (const std::string tail : {" [cut: 5000 bytes in all]x", " [cut:  bytes in all]",
                                 " [cut: 05000 bytes in all]", "x [cut: 5000 bytes in all]"}) {
    const std::string line = start + tail;
    EXPECT_EQ(BoundedLogLine(line),
              start + " [cut: " + std::to_string(line.size()) + " bytes in all]")
        << tail;
  }
}

TEST(BoundedLogLine, CutsOnBytesWhateverTheyAre) {
  // A NUL and a two-byte character across the boundary: the first byte of the character stays.
  std::string line(kMaxLogLineBytes - 1, '\0');
  line += "\xC3\xA9";
  EXPECT_EQ(BoundedLogLine(line), line.substr(0, kMaxLogLineBytes) + " [cut: 4097 bytes in all]");
}

}  // namespace
}  // namespace corvent::kiosk
