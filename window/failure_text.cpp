/*
 * Builds the wording of failure reports by plain string work, and the title from the program's
 * file name. Only the lookup of the running program's path reaches beyond the arguments, and it
 * falls back to a fixed name when it fails.
 */
#include "window/failure_text.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/ascii.h"
#include "common/program_path.h"

namespace corvent::app {

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // Compared as unsigned so that a closing UTF-8 character also gets its full stop. "Port busy"
  // gains one; "Port busy!" does not, as "!" sorts before it.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

std::string LastChanceText(std::string_view class_name, std::string_view module,
                           std::uintptr_t address, std::string_view message) {
  char hex[32];
  // Keeps the low 32 bits, padded to eight digits: 0x1A2B prints as 00001A2B.
  std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(address & 0xFFFFFFFFu));
  std::string text = "Exception ";
  text.append(class_name).append(" in module ").append(module).append(" at ").append(hex);
  text.append(".\n").append(message);
  if (!message.empty() && message.back() != '.') text += '.';
  return text;
}

std::string ProgramTitle(std::string_view program_file_name) {
  const auto slash = program_file_name.find_last_of('/');
  if (slash != std::string_view::npos) program_file_name.remove_prefix(slash + 1);
  // Without a dot, substr takes the whole name; "corvent.bin.old" gives "Corvent".
  const auto dot = program_file_name.find('.');
  std::string title(program_file_name.substr(0, dot));
  for (std::size_t i = 0; i < title.size(); ++i) {
    char& c = title[i];
    c = i == 0 ? AsciiUpper(c) : AsciiLower(c);
  }
  return title;
}

std::string ProgramFileName() {
  std::error_code ec;
  const auto exe = ProgramPath(ec);
  if (ec) return "corvent";
  return exe.filename().string();
}

}  // namespace corvent::app
