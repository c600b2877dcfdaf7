#include "launcher/run.h"

#include <glib-unix.h>
#include <gtkmm.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include "launcher/heap_trim.h"
#include "service/metrics_file.h"
#include "service/metrics_sampler.h"
#include "service/service_status.h"
#include "service/service_supervision.h"
#include "window/failure_report.h"
#include "window/main_window.h"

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
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      ids_.push_back(g_unix_signal_add(signal, &OnSignal, close));
  }
  ~SignalWatches() {
    for (guint id : ids_) g_source_remove(id);
  }

 private:
  std::vector<guint> ids_;
};

// Runs `then` once the window is on the screen: its surface mapped, not merely asked for.
sigc::connection WhenShown(Gtk::Window& window, std::function<void()> then) {
  auto surface = window.get_surface();
  if (!surface || surface->get_mapped()) {
    then();
    return {};
  }
  auto connection = std::make_shared<sigc::connection>();
  *connection = surface->property_mapped().signal_changed().connect(
      [surface = surface.get(), connection, then = std::move(then)] {
        if (!surface->get_mapped()) return;
        connection->disconnect();
        then();
      });
  return *connection;
}

}  // namespace

int RunKiosk(const WindowDescription& description, const ServiceEnvironment& service) {
  const auto started = std::chrono::system_clock::now();
  CloseRequests close;
  close.loop = Glib::MainLoop::create(false);
  SignalWatches watches(&close);
  // The watchdog is pinged from here on, through any box shown while the window is built.
  const std::unique_ptr<ServiceSupervision> supervision =
      ServiceSupervision::FromEnvironment(service);

  // A box shown while the window is built (no serial port, say) waits for the technician for as
  // long as it takes: the manager is told the kiosk is up, with the box in its status line, so
  // that its start time-out does not end the kiosk. The box's loop goes on pinging the watchdog.
  sigc::connection start_up_box;
  if (supervision) {
    start_up_box = Glib::signal_timeout().connect(
        [&supervision] {
          if (OpenBoxCount() == 0) return true;
          supervision->Ready([] { return StartUpBoxStatus(OpenBoxes()); });
          return false;
        },
        static_cast<unsigned>(
            std::chrono::milliseconds(ServiceSupervision::kStatusPeriod).count()));
  }
  std::unique_ptr<TfrmCorvent> window;
  try {
    window = std::make_unique<TfrmCorvent>(description);
    start_up_box.disconnect();
  } catch (...) {
    // The half-built window has already released what it had started.
    const FailureInfo info = DescribeFailure(std::current_exception());
    ShowLastChanceReport(LastChanceText(info.class_name, ProgramFileName(), 0, info.message));
    start_up_box.disconnect();
    return 1;
  }
  window->SetOnCloseRequest([&close] { close.Request(); });
  const HeapTrim heap_trim;
  std::unique_ptr<MetricsSampler> metrics;
  std::unique_ptr<MetricsFile> metrics_file;
  if (!description.metrics_file.empty()) {
    metrics = std::make_unique<MetricsSampler>([&window] { return window->Snapshot(); }, started);
    metrics_file = std::make_unique<MetricsFile>(description.metrics_file,
                                                 [&metrics] { return metrics->Sample(); });
  }
  if (!close.requested) {
    window->ShowKiosk();
    sigc::connection shown;
    if (supervision) {
      // Ready once the window is shown; the HTTP server has listened since it was built.
      shown = WhenShown(*window, [&] {
        supervision->Ready([&] {
          return ServiceStatusText(window->Snapshot(), std::chrono::steady_clock::now());
        });
      });
    }
    close.loop->run();
    shown.disconnect();
  }
  if (supervision) supervision->Stopping();
  metrics_file.reset();
  metrics.reset();
  window->set_visible(false);
  window.reset();
  return 0;
}

}  // namespace corvent::app
