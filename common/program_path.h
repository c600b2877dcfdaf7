// Where the running program's file is, whatever the current folder or the name it was
// started by: the settings file lives beside it and the failure report names it.
#pragma once

#include <filesystem>
#include <system_error>

namespace corvent {

// Absolute path of the executable; empty with `error` set when it cannot be read.
std::filesystem::path ProgramPath(std::error_code& error);

}  // namespace corvent
