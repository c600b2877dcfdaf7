// Local wall-clock time as "YYYY-MM-DD hh:mm:ss", the form of every line the kiosk writes
// for a technician (standard error, the service status line).
#pragma once

#include <chrono>
#include <string>

namespace corvent {

// Empty when the time cannot be converted.
std::string LocalTimeStamp(std::chrono::system_clock::time_point when);
inline std::string LocalTimeStampNow() { return LocalTimeStamp(std::chrono::system_clock::now()); }

// `text` as one time-stamped line on standard error (the journal, under systemd), in one write
// so that the lines of concurrent writers never mix.
void WriteJournalLine(const std::string& text);

}  // namespace corvent
