// The two fixed pages. Their bytes are Big5 text and leave the kiosk as they are stored.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace corvent::command_server {

// The start of the test page, 42 bytes; the carriage return inside has no line feed after it.
inline constexpr std::string_view TestPagePrefix =
    "this is my test string...."
    "\xA5\x5B\xA4\xA4\xA4\xE5"
    "\r"
    "\xB2\x7B\xA6\x62\xAE\xC9\xB6\xA1"
    ":";

// The body of "/CleanScreen.html", 827 bytes, with no line breaks.
extern const std::string_view TablePage;

// "YYYY/MM/DD HH:MM:SS" on the 24-hour clock, Gregorian year.
std::string DateTimeText(const std::tm& time);

// TestPagePrefix followed by the date-time text of `time`.
std::string TestPageText(const std::tm& time);

}  // namespace corvent::command_server
