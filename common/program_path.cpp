/*
 * Reads the /proc/self/exe link and returns its target only when absolute; any failure gives an
 * empty path with error set.
 */
#include "common/program_path.h"

namespace corvent {

std::filesystem::path ProgramPath(std::error_code& error) {
  error.clear();
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !path.is_absolute())
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return {};
  return path;
}

}  // namespace corvent
