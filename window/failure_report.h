// How failures reach the user: the error box for failures in event handlers, the last-chance
// report for failures while the window is built. Every report also goes to standard error
// with a time stamp, so an unattended kiosk's journal keeps it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window/failure_text.h"

namespace Gtk {
class Window;
}

namespace corvent::app {

// Class name and message of a caught exception.
struct FailureInfo {
  std::string class_name;
  std::string message;
};
FailureInfo DescribeFailure(std::exception_ptr failure);

// One line in the journal: "<what>: <text>", each line break of the text a space.
void WriteFailureToStderr(std::string_view what, std::string_view text);

// Modal: disables the program's windows and runs its own loop (timers, device events and
// queued tasks go on) until OK, or until the program is asked to close. At most
// kMaxOpenBoxes are open at once; a failure past that reaches standard error only.
inline constexpr int kMaxOpenBoxes = 8;
void ShowErrorBox(Gtk::Window* parent, const std::string& title, const std::string& message);
void ShowLastChanceReport(const std::string& text);

// Asks every open box to close and shows no further ones: the program is closing.
void CloseAllBoxes();
// Presses OK on every open box, as a user would (for tests and tools).
void DismissOpenBoxes();
// Title and text of each open box, oldest first.
std::vector<std::pair<std::string, std::string>> OpenBoxes();
int OpenBoxCount();

}  // namespace corvent::app
