// corvent: the check-in kiosk's shell. It takes no arguments and reads no environment of its
// own; every site value is compiled in.
#include <gtkmm/init.h>
#include <gtk/gtk.h>

#include <csignal>

#include "app/description.h"
#include "app/failure_report.h"
#include "app/kiosk.h"

int main() {
  // A client that disconnects must never take the kiosk down with it.
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("corvent");
  if (!gtk_init_check()) {
    corvent::app::WriteFailureToStderr("Application Error", "cannot open the display");
    return 1;
  }
  Gtk::init_gtkmm_internals();
  g_set_application_name(corvent::app::ProgramTitle(corvent::app::ProgramFileName()).c_str());
  return corvent::app::RunKiosk(corvent::app::BuiltInDescription());
}
