// The activity log's lines, newest first, capped in number so that months of device traffic
// keep memory flat, and each cut as kiosk::BoundedLogLine says, so that long requests do too.
// Adding a line costs the same at any size.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace corvent::app {

class ActivityLogLines {
 public:
  static constexpr std::size_t kCap = 10000;

  explicit ActivityLogLines(std::size_t cap = kCap) : cap_(cap) {}

  // Puts the line, cut if it is long, on top; returns true when the oldest line was dropped to
  // make room.
  bool AddOnTop(std::string line);
  std::size_t size() const { return lines_.size(); }
  const std::string& at(std::size_t index) const { return lines_.at(index); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::deque<std::string> lines_;
};

// What a byte string shows as: cut at the first NUL, invalid UTF-8 replaced, so the toolkit
// never sees bytes it cannot draw.
std::string DisplayText(std::string_view bytes);

// What a log line shows in its one row: its display text with each CR and LF drawn as a mark
// ("␍", "␊"), and the Unicode line and paragraph separators as "␤", so a line break inside a
// line hides nothing after it.
std::string LogRowText(std::string_view bytes);

}  // namespace corvent::app
