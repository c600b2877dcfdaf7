// Local wall-clock time as "YYYY-MM-DD hh:mm:ss", the form of every line the kiosk writes
// for a technician (standard error, the service status line).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvent {

// Empty when the time cannot be converted.
std::string LocalTimeStamp(std::chrono::system_clock::time_point when);
inline std::string LocalTimeStampNow() { return LocalTimeStamp(std::chrono::system_clock::now()); }

// The kiosk's one writer of its journal: `text` as one time-stamped line on standard error
// (the journal, under systemd), "YYYY-MM-DD hh:mm:ss corvent: <text>\n". Each CR and LF of
// the text becomes a space, so a message never splits into lines that look like others; one
// write, so the lines of concurrent writers never mix.
void WriteJournalLine(std::string_view text);
// The bytes that WriteJournalLine writes, with the given time stamp.
std::string JournalLine(std::string_view time_stamp, std::string_view text);

}  // namespace corvent
