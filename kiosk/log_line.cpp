#include "kiosk/log_line.h"

#include <string_view>

namespace corvent::kiosk {

namespace {

constexpr std::string_view kMarkStart = " [cut: ";
constexpr std::string_view kMarkEnd = " bytes in all]";

// A line already cut passes a second cut unchanged: the request's lines are cut before they
// wait for the main thread, and again where the log stores them.
bool IsCutLine(std::string_view line) {
  if (line.size() <= kMaxLogLineBytes) return false;
  std::string_view mark = line.substr(kMaxLogLineBytes);
  if (!mark.starts_with(kMarkStart) || !mark.ends_with(kMarkEnd)) return false;
  mark.remove_prefix(kMarkStart.size());
  mark.remove_suffix(kMarkEnd.size());
  if (mark.empty() || mark.size() > 20 || mark.front() == '0') return false;
  for (const char c : mark)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string BoundedLogLine(std::string line) {
  if (line.size() <= kMaxLogLineBytes || IsCutLine(line)) return line;
  // A copy of the start, so the long line's memory goes with it.
  std::string kept(line, 0, kMaxLogLineBytes);
  kept.append(kMarkStart).append(std::to_string(line.size())).append(kMarkEnd);
  return kept;
}

}  // namespace corvent::kiosk
