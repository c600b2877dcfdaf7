// How failures reach the user: the error box for failures in event handlers, the last-chance
// report for failures while the window is built. Every report also goes to standard error
// with a time stamp, so an unattended kiosk's journal keeps it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Gtk {
class Window;
}

namespace corvent::app {

// The message with a full stop appended when it is not empty and its last character sorts
// after the full stop.
std::string ErrorBoxText(std::string_view message);

// "Exception %s in module %s at %p.\n%s%s"
std::string LastChanceText(std::string_view class_name, std::string_view module,
                           std::uintptr_t address, std::string_view message);

// The program file's name without folder and from its first full stop on, first letter
// upper case, the rest lower case.
std::string ProgramTitle(std::string_view program_file_name);
// Name of the running executable's file, without folder.
std::string ProgramFileName();

// Class name and message of a caught exception.
struct FailureInfo {
  std::string class_name;
  std::string message;
};
FailureInfo DescribeFailure(std::exception_ptr failure);

// One time-stamped line on standard error.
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
