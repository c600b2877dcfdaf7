#include "app/kiosk.h"

#include <glib-unix.h>
#include <gtkmm.h>

#include <csignal>
#include <memory>

#include "app/failure_report.h"
#include "app/main_window.h"

namespace corvent::app {
namespace {

struct CloseRequests {
  Glib::RefPtr<Glib::MainLoop> loop;
  bool requested = false;

  void Request() {
    requested = true;
    CloseAllBoxes();
    loop->quit();
  }
};

gboolean OnSignal(gpointer data) {
  static_cast<CloseRequests*>(data)->Request();
  return G_SOURCE_CONTINUE;
}

// Signal watches live as long as the run, including the boxes shown while the window is built.
class SignalWatches {
 public:
  explicit SignalWatches(CloseRequests* close) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ids_.push_back(g_unix_signal_add(signal, &OnSignal, close));
  }
  ~SignalWatches() {
    for (guint id : ids_) g_source_remove(id);
  }

 private:
  std::vector<guint> ids_;
};

}  // namespace

int RunKiosk(const WindowDescription& description) {
  CloseRequests close;
  close.loop = Glib::MainLoop::create(false);
  SignalWatches watches(&close);

  std::unique_ptr<TfrmCorvent> window;
  try {
    window = std::make_unique<TfrmCorvent>(description);
  } catch (...) {
    // The half-built window has already released what it had started.
    const FailureInfo info = DescribeFailure(std::current_exception());
    ShowLastChanceReport(LastChanceText(info.class_name, ProgramFileName(), 0, info.message));
    return 1;
  }
  window->SetOnCloseRequest([&close] { close.Request(); });
  if (!close.requested) {
    window->ShowKiosk();
    close.loop->run();
  }
  window->set_visible(false);
  window.reset();
  return 0;
}

}  // namespace corvent::app
