// corvent-bench-log-latency: device byte to log line, inside one process. The kiosk's own window
// (TfrmCorvent, built from a description as the program builds it, shown under the display) has
// a pseudo-terminal as its dispenser; beside it runs the peer, a thread that reads another
// pseudo-terminal and puts each byte's two hex digits as a line on top of a capped list, the
// same hop with nothing else. A prober thread times each byte from before its write at the
// device end to the moment its line is in the log: the log's list model reports the insertion,
// and the toolkit draws the row at its next frame.
//
//   corvent-bench-log-latency [--samples N]
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/activity_log_view.h"
#include "app/description.h"
#include "app/main_window.h"
#include "bench/common/page_server.h"
#include "bench/common/pty_device.h"
#include "bench/common/stats.h"
#include "bench/common/stop_signals.h"
#include "common/unique_fd.h"

namespace corvent::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLogCap = 10000;

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Hex(std::uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// When the line of the byte just written arrived, and whether it read as expected.
class Probe {
 public:
  void Expect(std::string line) {
    std::lock_guard lock(mutex_);
    expected_ = std::move(line);
    arrival_.reset();
  }
  void Arrived(const std::string& line) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      if (arrival_) return;
      arrival_ = now;
      if (line != expected_) ++mismatches_;
    }
    arrived_.notify_all();
  }
  std::optional<Clock::time_point> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return arrival_.has_value(); });
    return arrival_;
  }
  std::size_t mismatches() const {
    std::lock_guard lock(mutex_);
    return mismatches_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::string expected_;
  std::optional<Clock::time_point> arrival_;
  std::size_t mismatches_ = 0;
};

// The peer: blocking reads of the serial device on a thread of its own, one line per byte.
class PeerLog {
 public:
  PeerLog(const std::string& device_path, Probe& probe) : probe_(probe) {
    device_ = UniqueFd(::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    if (!device_.valid() || ::tcgetattr(device_.get(), &tio) != 0) {
      throw std::runtime_error("peer cannot open " + device_path);
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(device_.get(), TCSANOW, &tio);
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Read(); });
  }
  ~PeerLog() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Read() {
    std::uint8_t buffer[1024];
    for (;;) {
      pollfd fds[] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(device_.get(), buffer, sizeof buffer);
      for (ssize_t i = 0; i < n; ++i) {
        lines_.push_front(Hex(buffer[i]));
        if (lines_.size() > kLogCap) lines_.pop_back();
        probe_.Arrived(lines_.front());
      }
    }
  }

  Probe& probe_;
  UniqueFd device_;
  UniqueFd wake_;
  std::deque<std::string> lines_;
  std::thread thread_;
};

// Sees each line put on top of the kiosk's log, as the list model announces it.
struct LogWatch {
  app::TfrmCorvent* window;
  Probe* probe;

  static void OnItemsChanged(GListModel*, guint position, guint, guint added, gpointer data) {
    auto* watch = static_cast<LogWatch*>(data);
    if (position == 0 && added > 0) watch->probe->Arrived(watch->window->ListBox1->lines().at(0));
  }
};

struct Target {
  std::string name;
  PtyDevice* device;
  Probe* probe;
  std::vector<double> samples_us;
  std::size_t lost = 0;
};

void Measure(Target& target, std::uint8_t byte, bool keep) {
  target.probe->Expect(Hex(byte));
  const auto start = Clock::now();
  const std::uint8_t bytes[] = {byte};
  target.device->Push(bytes, start + 5s, StopSignals::flag());
  const auto arrival = target.probe->Wait(5000ms);
  if (!arrival) {
    ++target.lost;
    return;
  }
  if (keep) {
    target.samples_us.push_back(
        std::chrono::duration<double, std::micro>(*arrival - start).count());
  }
}

int Run(std::size_t samples) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvent-bench-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_dir{dir};

  PageServer pages(0);
  // Nothing answers the kiosk's polls: every line in the log is a byte sent here.
  PtyDevice kiosk_device("", {});
  PtyDevice peer_device("", {});
  Probe kiosk_probe;
  Probe peer_probe;

  app::WindowDescription description;
  description.home_url = pages.Url("/resv_statuses/check_resv");
  description.serial_device = kiosk_device.path();
  description.device_address = "127.0.0.1";
  description.http_port = 0;
  description.settings_path = dir / "Corvent.ini";
  auto window = std::make_unique<app::TfrmCorvent>(description);
  auto* list = dynamic_cast<Gtk::ListView*>(window->ListBox1->get_child());
  if (!list) throw std::runtime_error("the activity log holds no list view");
  LogWatch watch{window.get(), &kiosk_probe};
  g_signal_connect(gtk_list_view_get_model(list->gobj()), "items-changed",
                   G_CALLBACK(&LogWatch::OnItemsChanged), &watch);
  window->ShowKiosk();
  PeerLog peer(peer_device.path(), peer_probe);

  auto loop = Glib::MainLoop::create();
  std::vector<Target> targets{{"kiosk (TfrmCorvent, ListBox1)", &kiosk_device, &kiosk_probe, {}},
                              {"peer (reader thread, capped list)", &peer_device, &peer_probe, {}}};
  bool ready = false;
  std::thread prober([&] {
    const auto deadline = Clock::now() + 60s;
    while (pages.Count("/resv_statuses/check_resv") == 0 && Clock::now() < deadline &&
           !StopSignals::requested()) {
      std::this_thread::sleep_for(50ms);
    }
    ready = pages.Count("/resv_statuses/check_resv") > 0;
    SleepUnlessStopped(3s);
    constexpr int kRounds = 5;
    constexpr int kWarmUp = 50;
    std::uint8_t byte = 0;
    for (auto& target : targets) {
      for (int i = 0; ready && i < kWarmUp && !StopSignals::requested(); ++i) {
        Measure(target, byte += 7, false);
      }
    }
    for (int round = 0; ready && round < kRounds; ++round) {
      for (auto& target : targets) {
        for (std::size_t i = 0; i < samples / kRounds && !StopSignals::requested(); ++i) {
          Measure(target, byte += 7, true);
          // Bytes a few milliseconds apart, so each arrives alone, as a device's answers do.
          std::this_thread::sleep_for(std::chrono::microseconds(1000 + 500 * (i % 7)));
        }
      }
    }
    g_idle_add(
        [](gpointer data) {
          static_cast<Glib::MainLoop*>(data)->quit();
          return G_SOURCE_REMOVE;
        },
        loop.get());
  });
  loop->run();
  prober.join();
  window.reset();

  if (!ready) {
    std::cerr << "the kiosk's browser view never asked for its page\n";
    return 1;
  }
  if (StopSignals::requested()) return 130;
  std::cout << "\n### Device byte to log line\n\n"
            << "From before writing one byte at the device end of the pseudo-terminal to its "
               "two hex digits being line 0 of the log, bytes one at a time, 1 to 4 ms apart.\n\n"
            << "| | p50 (µs) | p99 (µs) | mean (µs) | max (µs) | samples | lost | wrong text |\n"
            << "|---|---|---|---|---|---|---|---|\n";
  std::vector<Summary> summaries;
  std::size_t failures = 0;
  for (auto& target : targets) {
    const Summary s = Summarize(target.samples_us);
    summaries.push_back(s);
    failures += target.lost + target.probe->mismatches();
    std::cout << "| " << target.name << " | " << Fixed(s.p50, 0) << " | " << Fixed(s.p99, 0)
              << " | " << Fixed(s.mean, 0) << " | " << Fixed(s.max, 0) << " | " << s.count << " | "
              << target.lost << " | " << target.probe->mismatches() << " |\n";
  }
  const auto ratio = [](double a, double b) { return b > 0 ? Fixed(a / b, 2) : "n/a"; };
  std::cout << "| ratio kiosk/peer | " << ratio(summaries[0].p50, summaries[1].p50) << " | "
            << ratio(summaries[0].p99, summaries[1].p99) << " | "
            << ratio(summaries[0].mean, summaries[1].mean) << " | | | | |\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvent::bench

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  long samples = 2000;
  if (argc == 3 && std::string(argv[1]) == "--samples") samples = std::strtol(argv[2], nullptr, 10);
  if ((argc != 1 && argc != 3) || samples <= 0) {
    std::cerr << "usage: corvent-bench-log-latency [--samples N]\n";
    return 2;
  }
  const corvent::bench::StopSignals stop_signals;
  if (!gtk_init_check()) {
    std::cerr << "corvent-bench-log-latency: cannot open the display\n";
    return 1;
  }
  Gtk::init_gtkmm_internals();
  try {
    return corvent::bench::Run(static_cast<std::size_t>(samples));
  } catch (const std::exception& e) {
    std::cerr << "corvent-bench-log-latency: " << e.what() << "\n";
    return 1;
  }
}
