/*
 * WriteJournalLine takes the current local time, has JournalLine put the whole line together in
 * memory and passes the result straight to the descriptor, past any stdio buffer.
 */
#include "common/time_stamp.h"

#include <unistd.h>

#include <ctime>

namespace corvent {

std::string LocalTimeStamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns the length without the NUL, 19 for a four-digit year.
  return std::string(text, length);
}

std::string JournalLine(std::string_view time_stamp, std::string_view text) {
  std::string line(time_stamp);
  line.reserve(line.size() + text.size() + 10);
  line.append(" corvent: ");
  // Replaced byte for byte, so CR LF becomes two spaces.
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

void WriteJournalLine(std::string_view text) {
  const std::string line = JournalLine(LocalTimeStampNow(), text);
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace corvent
