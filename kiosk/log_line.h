// What the activity log keeps of a line: a line longer than kMaxLogLineBytes keeps its first
// kMaxLogLineBytes bytes and a mark saying it was cut and how long it was. One request can
// carry a megabyte of form body, and the log keeps thousands of lines; the row shows only its
// start anyway.
#pragma once

#include <cstddef>
#include <string>

namespace corvent::kiosk {

inline constexpr std::size_t kMaxLogLineBytes = 4096;

// A line of kMaxLogLineBytes or less comes back unchanged, and so does a line this function
// has already cut. The cut is made on bytes, so it may split a multi-byte character: the log
// shows that as it shows any invalid text.
std::string BoundedLogLine(std::string line);

}  // namespace corvent::kiosk
