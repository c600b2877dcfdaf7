// corvent-bench-log-latency: device byte to log line, inside one process. The kiosk's own window
// (TfrmCorvent, built from a description as the program builds it, drawn by the renderer the
// program would choose, shown under the display) has a pseudo-terminal as its dispenser; beside
// it runs the peer, a thread that reads another pseudo-terminal and puts each byte's two hex
// digits as a line on top of a capped list, the same hop with nothing else. A prober thread
// times each byte from before its write at the device end to the end of the frame that drew its
// line as the log's top row. Then both take 1,000 bytes a second for a while, and the CPU time
// of the kiosk's main thread and of the peer's reader thread is shared out per line, less what
// each used over as long without bytes; the same for a third peer, a plain GtkListView window
// fed from its own pseudo-terminal on the main thread (CPU only).
//
//   corvent-bench-log-latency [--samples N]
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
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
#include <vector>

#include "bench/common/pty_device.h"
#include "bench/common/stats.h"
#include "bench/common/stop_signals.h"
#include "common/unique_fd.h"
#include "launcher/renderer_choice.h"
#include "testkit/page_server.h"
#include "window/activity_log_view.h"
#include "window/description.h"
#include "window/main_window.h"
#include "window/tests/test_peer.h"

namespace corvent::bench {

using testkit::PageServer;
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
  pthread_t thread() { return thread_.native_handle(); }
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

// The plain toolkit's list, for the CPU per line only: a window holding one GtkListView over a
// string list, fed on the main thread from its own pseudo-terminal as the kiosk's log is: each
// byte's two hex digits on top, the top row selected, capped at the log's 10,000 lines.
class ListViewPeer {
 public:
  explicit ListViewPeer(const std::string& device_path) {
    device_ = UniqueFd(::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios tio{};
    if (!device_.valid() || ::tcgetattr(device_.get(), &tio) != 0) {
      throw std::runtime_error("list view peer cannot open " + device_path);
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(device_.get(), TCSANOW, &tio);
    lines_ = Gtk::StringList::create({});
    selection_ = Gtk::SingleSelection::create(lines_);
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
      item->set_child(*Gtk::make_managed<Gtk::Label>("", Gtk::Align::START));
    });
    factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
      auto* label = dynamic_cast<Gtk::Label*>(item->get_child());
      const auto text = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
      if (label != nullptr && text) label->set_text(text->get_string());
    });
    auto* view = Gtk::make_managed<Gtk::ListView>(selection_, factory);
    scrolled_.set_child(*view);
    window_.set_child(scrolled_);
    window_.set_default_size(621, 57);
    window_.present();
    watch_ = Glib::signal_io().connect(sigc::mem_fun(*this, &ListViewPeer::Read), device_.get(),
                                       Glib::IOCondition::IO_IN);
  }
  ~ListViewPeer() { watch_.disconnect(); }

 private:
  bool Read(Glib::IOCondition) {
    std::uint8_t buffer[1024];
    const ssize_t n = ::read(device_.get(), buffer, sizeof buffer);
    if (n <= 0) return true;
    std::vector<Glib::ustring> added;
    for (ssize_t i = n - 1; i >= 0; --i) added.push_back(Hex(buffer[i]));
    lines_->splice(0, 0, added);
    const guint count = lines_->get_n_items();
    if (count > kLogCap) lines_->splice(kLogCap, count - kLogCap, {});
    selection_->set_selected(0);
    return true;
  }

  UniqueFd device_;
  Glib::RefPtr<Gtk::StringList> lines_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  Gtk::Window window_;
  Gtk::ScrolledWindow scrolled_;
  sigc::connection watch_;
};

// Sees each line drawn as the kiosk log's top row: once the log has shown new lines, the end
// of the next frame's painting, with the text its top row then held.
struct LogWatch {
  app::TfrmCorvent* window;
  Probe* probe;
  bool shown = false;
  std::atomic<std::uint64_t> frames_with_lines{0};

  static void AfterPaint(GdkFrameClock*, gpointer data) {
    auto* watch = static_cast<LogWatch*>(data);
    if (!watch->shown) return;
    ++watch->frames_with_lines;
    watch->shown = false;
    watch->probe->Arrived(watch->TopRowText());
  }
  std::string TopRowText() const {
    const auto rows = app::TfrmCorventTestPeer(*window).ListBox1()->ShownRows();
    return rows.empty() || rows[0].first != 0 ? std::string() : rows[0].second;
  }
};

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec now{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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
  PtyDevice list_view_device("", {});
  Probe kiosk_probe;
  Probe peer_probe;

  app::WindowDescription description;
  description.home_url = pages.Url("/resv_statuses/check_resv");
  description.serial_device = kiosk_device.path();
  description.device_address = "127.0.0.1";
  description.http_port = 0;
  description.settings_path = dir / "Corvent.ini";
  auto window = std::make_unique<app::TfrmCorvent>(description);
  LogWatch watch{window.get(), &kiosk_probe};
  app::TfrmCorventTestPeer(*window).ListBox1()->signal_shown().connect(
      [&watch] { watch.shown = true; });
  window->ShowKiosk();
  g_signal_connect(window->get_frame_clock()->gobj(), "after-paint",
                   G_CALLBACK(&LogWatch::AfterPaint), &watch);
  PeerLog peer(peer_device.path(), peer_probe);
  ListViewPeer list_view(list_view_device.path());
  const pthread_t main_thread = pthread_self();
  // CPU per line at 1,000 lines a second: {kiosk main thread, peer thread, list view peer's
  // main thread} x {at rest, loaded}.
  constexpr std::size_t kCpuTargets = 3;
  PtyDevice* cpu_devices[kCpuTargets] = {&kiosk_device, &peer_device, &list_view_device};
  double cpu[kCpuTargets][2] = {};
  std::size_t lines_pushed[kCpuTargets] = {};
  std::uint64_t kiosk_frames = 0;
  constexpr auto kCpuPhase = 10s;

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
    // 1,000 bytes a second in fours, as a request's four lines come.
    const pthread_t threads[kCpuTargets] = {main_thread, peer.thread(), main_thread};
    for (std::size_t t = 0; ready && t < kCpuTargets && !StopSignals::requested(); ++t) {
      SleepUnlessStopped(1s);
      double before = ThreadCpuSeconds(threads[t]);
      SleepUnlessStopped(kCpuPhase);
      cpu[t][0] = ThreadCpuSeconds(threads[t]) - before;
      before = ThreadCpuSeconds(threads[t]);
      const std::uint64_t frames_before = watch.frames_with_lines;
      auto next = Clock::now();
      const auto end = next + kCpuPhase;
      while (next < end && !StopSignals::requested()) {
        const std::uint8_t four[] = {0x06, 0x15, 0x40, 0x23};
        lines_pushed[t] += cpu_devices[t]->Push(four, next + 1s, StopSignals::flag());
        next += 4ms;
        std::this_thread::sleep_until(next);
      }
      SleepUnlessStopped(200ms);
      cpu[t][1] = ThreadCpuSeconds(threads[t]) - before;
      if (t == 0) kiosk_frames = watch.frames_with_lines - frames_before;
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
            << "From before writing one byte at the device end of the pseudo-terminal to the "
               "end of the frame that drew its two hex digits as the log's top row (the peer: "
               "to its line on top of its list), bytes one at a time, 1 to 4 ms apart.\n\n"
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

  std::cout << "\n### Log lines: CPU per line\n\n"
            << "1,000 device bytes a second for " << kCpuPhase.count()
            << " s, written four at a time every 4 ms; CPU time of the thread that adds the "
               "lines, less that thread's CPU time over "
            << kCpuPhase.count() << " s without bytes.\n\n"
            << "| | lines | CPU s loaded | CPU s at rest | µs per line |\n"
            << "|---|---|---|---|---|\n";
  double per_line[kCpuTargets] = {};
  const char* const cpu_names[kCpuTargets] = {"kiosk main thread", "peer reader thread",
                                              "peer GtkListView window, main thread"};
  for (std::size_t t = 0; t < kCpuTargets; ++t) {
    per_line[t] = lines_pushed[t] > 0 ? (cpu[t][1] - cpu[t][0]) * 1e6 / lines_pushed[t] : 0;
    std::cout << "| " << cpu_names[t] << " | " << lines_pushed[t] << " | " << Fixed(cpu[t][1], 3)
              << " | " << Fixed(cpu[t][0], 3) << " | " << Fixed(per_line[t], 1) << " |\n";
  }
  std::cout << "| ratio kiosk/peer | | | | " << ratio(per_line[0], per_line[1]) << " |\n"
            << "| ratio kiosk/GtkListView window | | | | " << ratio(per_line[0], per_line[2])
            << " |\n"
            << "\nThe kiosk drew " << kiosk_frames << " frames with new lines in those "
            << kCpuPhase.count() << " s: "
            << (kiosk_frames > 0 ? Fixed(lines_pushed[0] / static_cast<double>(kiosk_frames), 1)
                                 : "n/a")
            << " lines and "
            << (kiosk_frames > 0 ? Fixed((cpu[0][1] - cpu[0][0]) * 1e6 / kiosk_frames, 0) : "n/a")
            << " µs of main-thread CPU per frame.\n";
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
  corvent::app::ChooseRendererBeforeFirstWindow();
  try {
    return corvent::bench::Run(static_cast<std::size_t>(samples));
  } catch (const std::exception& e) {
    std::cerr << "corvent-bench-log-latency: " << e.what() << "\n";
    return 1;
  }
}
