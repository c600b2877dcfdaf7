// The texts of failure reports: what an error box and the last-chance report say, and the
// program's title on them. Pure, so they are tested without a display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace corvent::app
