// The command line: a site's own values in place of those compiled in, so that one build serves
// every kiosk, plus --help and --version. It is read before the toolkit starts, so it needs no
// display, and a bad value is refused before the window, the device, the port or the settings
// file is touched.
#pragma once

#include <string>
#include <vector>

#include "window/description.h"

namespace corvent::app {

// A refused command line ends the program with this code, as usage errors conventionally do.
inline constexpr int kUsageExitCode = 2;

struct CommandLine {
  enum class Action { kRun, kShowHelp, kShowVersion, kRefuse };
  Action action = Action::kRun;
  // kRun: the compiled description with the given options applied, nothing else changed.
  WindowDescription description;
  // kShowHelp, kShowVersion: what goes to standard output. kRefuse: one line, without the
  // program's name or a line end, naming the option, its value and what is wrong.
  std::string text;
};

// args[0] is the program; the rest are options. `compiled` supplies every value that no option
// gives and the defaults that --help shows. Values are taken byte for byte as given.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const WindowDescription& compiled);

}  // namespace corvent::app
