// corvent: the check-in kiosk's shell. Its site values are compiled in; options on the command
// line take their place, so one build serves every site. It reads no environment of its own,
// only what a service manager hands it.
#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "command_server/socket_activation.h"
#include "launcher/command_line.h"
#include "launcher/renderer_choice.h"
#include "launcher/run.h"
#include "service/service_notifier.h"
#include "settings/ini_file_storage.h"
#include "window/description.h"
#include "window/failure_report.h"

namespace {

void WriteAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t written = ::write(fd, text.data() + at, text.size() - at);
    if (written <= 0) return;
    at += static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using corvent::app::CommandLine;
  // First of all, before anything can start a thread or a child: the browser engine's processes
  // must neither speak to the service manager in the kiosk's name nor hold its listening socket.
  corvent::command_server::TakeInheritedSockets();
  const corvent::app::ServiceEnvironment service = corvent::app::TakeServiceEnvironment();
  // A client that disconnects must never take the kiosk down with it.
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("corvent");

  // Before the toolkit: --help and --version need no display, and a refused value must find
  // nothing opened yet.
  CommandLine command_line = corvent::app::ParseCommandLine(
      std::vector<std::string>(argv, argv + argc), corvent::app::BuiltInDescription());
  switch (command_line.action) {
    case CommandLine::Action::kShowHelp:
    case CommandLine::Action::kShowVersion:
      WriteAll(STDOUT_FILENO, command_line.text);
      return 0;
    case CommandLine::Action::kRefuse:
      WriteAll(STDERR_FILENO, "corvent: " + command_line.text + "\n");
      return corvent::app::kUsageExitCode;
    case CommandLine::Action::kRun:
      break;
  }

  if (!gtk_init_check()) {
    corvent::app::WriteFailureToStderr("Application Error", "cannot open the display");
    return 1;
  }
  Gtk::init_gtkmm_internals();
  // Before any window, the kiosk's or an error box that may come first.
  corvent::app::ChooseRendererBeforeFirstWindow();
  g_set_application_name(corvent::app::ProgramTitle(corvent::app::ProgramFileName()).c_str());
  command_line.description.settings_path = corvent::settings::DefaultSettingsPath();
  return corvent::app::RunKiosk(command_line.description, service);
}
