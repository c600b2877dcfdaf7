// The browser view recovering by itself, in the real window under Xvfb: its web process
// killed, killed on every load, grown past its memory limit, and the reservation server
// absent at start. Loopback servers stand in for the reservation application, a
// pseudo-terminal for the dispenser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "app/failure_report.h"
#include "app/main_window.h"
#include "app/tests/picture_check.h"
#include "app/tests/test_support.h"
#include "app/web_browser.h"
#include "app/window_metrics.h"
#include "command_server/http_server.h"
#include "tests/support/loopback_client.h"
#include "tests/support/process_output.h"

namespace corvent::app {
namespace {

using corvent::testing::CapturedStderr;
using corvent::testing::PtyPair;
using corvent::testing::RecordingHttpServer;
using corvent::testing::ResidentKiB;
using corvent::testing::RunFor;
using corvent::testing::RunUntil;
using corvent::testing::ShowsTextOnBackground;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kHomePath[] = "/resv_statuses/check_resv";
constexpr char kHomeText[] = "<h1>home</h1>";
constexpr char kOutOfServiceText[] = "Temporarily out of service";

// The engine's web processes started by this process (directly or through its sandbox) that
// have run for at least `min_age_seconds`. The engine aborts when it loses a process that is
// still starting up, which no recovery could mend, so tests kill only processes that have
// served a page and are older than any still starting.
std::vector<pid_t> WebProcesses(double min_age_seconds = 1.0) {
  struct Process {
    pid_t parent;
    std::string name;
    double started;  // seconds after boot
  };
  std::map<pid_t, Process> processes;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 20) continue;  // state is field 3, start time field 22
    processes[std::stoi(name)] = {std::stoi(fields[1]), stat.substr(open + 1, close - open - 1),
                                  std::stod(fields[19]) / ticks};
  }
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes) {
    if (process.name.rfind("WebKitWebProces", 0) != 0) continue;
    if (uptime - process.started < min_age_seconds) continue;
    for (pid_t up = process.parent; up > 1 && processes.count(up); up = processes[up].parent) {
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

void KillWebProcesses() {
  for (pid_t pid : WebProcesses()) ::kill(pid, SIGKILL);
}

std::string HttpGet(std::uint16_t port, const std::string& request) {
  return corvent::testing::Exchange(port, request).bytes;
}

// A loopback port on which nothing listens, so connecting to it is refused.
std::uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Records every box that opens and presses OK on it.
class BoxWatcher {
 public:
  BoxWatcher() {
    connection_ = Glib::signal_timeout().connect(
        [this] {
          for (auto& box : OpenBoxes()) seen.push_back(box);
          if (OpenBoxCount() > 0) DismissOpenBoxes();
          return true;
        },
        20);
  }
  ~BoxWatcher() { connection_.disconnect(); }
  std::vector<std::pair<std::string, std::string>> seen;

 private:
  sigc::connection connection_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvent-recovery-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    description_.home_url = home_->url(kHomePath);
    description_.serial_device = pty_.slave_path();
    description_.device_address = "127.0.0.1";
    description_.http_port = 0;
    description_.settings_path = dir_ / "Corvent.ini";
  }
  void TearDown() override {
    window_.reset();
    std::filesystem::remove_all(dir_);
  }

  void BuildAndShow(const std::function<void()>& before_show = {}) {
    window_ = std::make_unique<TfrmCorvent>(description_);
    if (before_show) before_show();
    g_signal_connect(view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, int reason, gpointer self) {
                       static_cast<RecoveryTest*>(self)->terminations_.push_back(reason);
                       static_cast<RecoveryTest*>(self)->terminated_at_.push_back(Clock::now());
                     }),
                     this);
    window_->ShowKiosk();
    ASSERT_TRUE(RunUntil([&] { return window_->get_mapped(); }));
  }

  WebKitWebView* view() { return WEBKIT_WEB_VIEW(window_->WebBrowser1->widget().gobj()); }

  // The bytes of the page on screen once it has loaded; empty while loading. (Read from the
  // engine rather than through a script, whose results leave the engine's shared script
  // context behind.)
  std::string PageSource() {
    if (webkit_web_view_is_loading(view())) return "";
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view());
    if (!resource) return "";
    std::optional<std::string> source;
    webkit_web_resource_get_data(
        resource, nullptr,
        +[](GObject* from, GAsyncResult* result, gpointer out) {
          auto* bytes = static_cast<std::optional<std::string>*>(out);
          gsize length = 0;
          guchar* data = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(from), result,
                                                             &length, nullptr);
          *bytes = data ? std::string(reinterpret_cast<char*>(data), length) : "";
          g_free(data);
        },
        &source);
    // The callback holds a pointer to `source`: wait for it whatever happens.
    while (!source) Glib::MainContext::get_default()->iteration(true);
    return *source;
  }
  bool Shows(const std::string& part, std::chrono::milliseconds limit = 10s) {
    return RunUntil([&] { return PageSource().find(part) != std::string::npos; }, limit);
  }

  // A picture of the view as the guest sees it: whether it holds both dark and light pixels
  // (text on a background, not a blank view); kept in CORVENT_TEST_SCREENSHOTS if that is set.
  bool SnapshotHasText(const std::string& name) {
    GdkTexture* texture = nullptr;
    bool done = false;
    struct Out {
      GdkTexture** texture;
      bool* done;
    } out{&texture, &done};
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* into = static_cast<Out*>(data);
          *into->texture =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *into->done = true;
        },
        &out);
    while (!done) Glib::MainContext::get_default()->iteration(true);
    return ShowsTextOnBackground(texture, name);
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<RecordingHttpServer> home_ = std::make_unique<RecordingHttpServer>();
  PtyPair pty_;
  WindowDescription description_;
  std::unique_ptr<TfrmCorvent> window_;
  std::vector<int> terminations_;
  std::vector<Clock::time_point> terminated_at_;
};

const std::string kHomeRequest = std::string("GET ") + kHomePath + " HTTP/1.1";

TEST_F(RecoveryTest, KilledWebProcessGoesHomeAtOnceAndRoomCardsStillWork) {
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BoxWatcher boxes;
  BuildAndShow();
  WindowMetrics metrics(*window_, std::chrono::system_clock::now());
  ASSERT_TRUE(Shows(kHomeText));
  ASSERT_EQ(home_->count(), 1u);
  ASSERT_TRUE(RunUntil([] { return !WebProcesses().empty(); }));

  KillWebProcesses();
  const auto killed = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 2; }, 3s))
      << "the home request follows within 3 s";
  EXPECT_LT(home_->times()[1] - killed, 3s);
  EXPECT_EQ(home_->requests()[1], kHomeRequest);
  EXPECT_TRUE(Shows(kHomeText));
  EXPECT_EQ(terminations_, std::vector<int>{WEBKIT_WEB_PROCESS_CRASHED});
  EXPECT_EQ(log.Count("web process crashed; going home now"), 1u) << log.Text();

  const std::string response =
      HttpGet(window_->IdHTTPServer1->port(), "GET /ROOMCARD HTTP/1.1\r\n\r\n");
  EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(RunUntil([&] { return pty_.Received().find("\x01\x42") != std::string::npos; }));
  EXPECT_TRUE(boxes.seen.empty());
  EXPECT_FALSE(window_->WebBrowser1->OutOfService());

  const kiosk::KioskMetrics m = metrics.Sample();
  EXPECT_EQ(m.web_process_terminations,
            (std::map<std::string, std::uint64_t>{
                {"crashed", 1}, {"exceeded_memory_limit", 0}, {"terminated_by_api", 0}}));
  EXPECT_TRUE(m.line_up);
  EXPECT_EQ(m.room_card_requests, 1u);
  EXPECT_EQ(m.frames_sent.at(0x42), 1u);
  EXPECT_EQ(m.error_boxes_open, 0);
}

TEST_F(RecoveryTest, WebProcessKilledOnEveryLoadBacksOffWithLittleCpu) {
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BoxWatcher boxes;
  BuildAndShow();
  // Like a page that brings its engine down a second after every load.
  struct Killer {
    WebBrowser* browser;
    sigc::connection pending;
  } killer{window_->WebBrowser1.get(), {}};
  g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, int event, gpointer to) {
                     auto* k = static_cast<Killer*>(to);
                     if (event != WEBKIT_LOAD_FINISHED || k->browser->OutOfService()) return;
                     k->pending.disconnect();
                     k->pending = Glib::signal_timeout().connect(
                         [] {
                           KillWebProcesses();
                           return false;
                         },
                         1000);
                   }),
                   &killer);
  ASSERT_TRUE(RunUntil([&] { return home_->count() >= 1; }));
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  // While a wait lasts, the guest sees the out-of-service page rather than a blank view.
  int seen_out_of_service = 0;
  auto next_look = start;
  RunUntil(
      [&] {
        if (Clock::now() < next_look) return false;
        next_look = Clock::now() + 500ms;
        if (window_->WebBrowser1->OutOfService() &&
            PageSource().find(kOutOfServiceText) != std::string::npos)
          ++seen_out_of_service;
        return false;
      },
      22s);
  const double cpu = CpuSeconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  g_signal_handlers_disconnect_by_data(view(), &killer);
  killer.pending.disconnect();
  EXPECT_GE(seen_out_of_service, 4) << "the 4 s and 8 s waits";

  // Home at once, then after 1, 2, 4, 8 s … from each end of the process.
  const auto times = home_->times();
  ASSERT_GE(terminated_at_.size(), 4u);
  EXPECT_LE(terminated_at_.size(), 6u);
  const std::chrono::milliseconds schedule[] = {0s, 1s, 2s, 4s, 8s, 16s};
  for (std::size_t k = 0; k < terminated_at_.size() && k < std::size(schedule); ++k) {
    const auto next =
        std::find_if(times.begin(), times.end(), [&](auto at) { return at > terminated_at_[k]; });
    if (next == times.end()) {
      EXPECT_GT(terminated_at_[k] + schedule[k], Clock::now() - 1s) << "end " << k;
      continue;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(*next - terminated_at_[k]);
    EXPECT_GE(waited, schedule[k] - 100ms) << "end " << k;
    EXPECT_LT(waited, schedule[k] + 10s) << "end " << k;  // a busy machine starts processes slowly
  }
  EXPECT_LT(cpu / wall, 0.25) << cpu << " s of CPU in " << wall << " s";
  EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(RecoveryTest, UnreachableHomeShowsOutOfServiceThenGoesHomeOnceTheServerIsUp) {
  const std::uint16_t port = UnusedPort();
  description_.home_url = "http://127.0.0.1:" + std::to_string(port) + kHomePath;
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BoxWatcher boxes;
  const auto start = Clock::now();
  BuildAndShow();
  WindowMetrics metrics(*window_, std::chrono::system_clock::now());
  ASSERT_TRUE(Shows(kOutOfServiceText));
  EXPECT_TRUE(window_->WebBrowser1->OutOfService());
  EXPECT_TRUE(metrics.Sample().home_out_of_service);
  const auto counted_from = Clock::now();
  EXPECT_TRUE(SnapshotHasText("out-of-service"));

  RunUntil([] { return false; },
           std::chrono::duration_cast<std::chrono::milliseconds>(start + 12s - Clock::now()));
  const kiosk::KioskMetrics during = metrics.Sample();
  EXPECT_TRUE(during.home_out_of_service);
  EXPECT_NEAR(during.out_of_service_seconds,
              std::chrono::duration<double>(Clock::now() - counted_from).count(), 0.5);
  // Address and engine text reach standard error only, once for the whole outage.
  const std::string page = PageSource();
  EXPECT_NE(page.find(kOutOfServiceText), std::string::npos) << "it stands while home is retried";
  for (const std::string& technical :
       std::vector<std::string>{"127.0.0.1", std::to_string(port), "onnect", "rror"})
    EXPECT_EQ(page.find(technical), std::string::npos) << technical;
  EXPECT_EQ(log.Count("cannot load http://127.0.0.1:" + std::to_string(port) + kHomePath), 1u)
      << log.Text();

  home_ = std::make_unique<RecordingHttpServer>(port);
  const auto up = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return home_->count() >= 1; }, 15s));
  EXPECT_LT(home_->times()[0] - up, 15s);
  EXPECT_EQ(home_->requests()[0], kHomeRequest);
  EXPECT_TRUE(Shows(kHomeText));
  EXPECT_FALSE(window_->WebBrowser1->OutOfService());
  const kiosk::KioskMetrics after = metrics.Sample();
  EXPECT_FALSE(after.home_out_of_service);
  EXPECT_GE(after.out_of_service_seconds, during.out_of_service_seconds);
  EXPECT_EQ(log.Count("pages load again"), 1u);
  EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(RecoveryTest, ServerThatNeverAnswersCountsAsUnreachableAfterTheLoadTimeout) {
  // Connections complete in the listen queue, but nothing ever reads or answers them.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(silent, 16);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  description_.home_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + kHomePath;
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BuildAndShow([&] { window_->WebBrowser1->SetLoadTimeout(2s); });
  EXPECT_FALSE(Shows(kOutOfServiceText, 1500ms)) << "the load is given its time";
  ASSERT_TRUE(Shows(kOutOfServiceText));
  EXPECT_TRUE(window_->WebBrowser1->OutOfService());
  EXPECT_EQ(log.Count(description_.home_url + ": no answer within 2 s"), 1u);
  ::close(silent);
}

// A slow step of the reservation (a payment, a search) that the page itself asked for is left to
// take its time: the wait for a page's first bytes is only for the loads the kiosk starts.
TEST_F(RecoveryTest, SlowPageTheGuestAskedForIsNotCutOff) {
  home_ = std::make_unique<RecordingHttpServer>(0, [](const std::string& line) {
    if (line.find("/payment") != std::string::npos) {
      std::this_thread::sleep_for(3s);
      return RecordingHttpServer::Page("<html><body>payment done</body></html>");
    }
    return RecordingHttpServer::Page(
        "<html><body>home<script>setTimeout(() => { location = '/payment'; }, 200);</script>"
        "</body></html>");
  });
  description_.home_url = home_->url(kHomePath);
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BuildAndShow([&] { window_->WebBrowser1->SetLoadTimeout(1s); });
  ASSERT_TRUE(Shows("payment done", 20s));
  EXPECT_FALSE(window_->WebBrowser1->OutOfService());
  EXPECT_EQ(log.Count("no answer within"), 0u) << log.Text();
  EXPECT_EQ(home_->requests(), (std::vector<std::string>{kHomeRequest, "GET /payment HTTP/1.1"}))
      << "no retry of home";
}

TEST_F(RecoveryTest, ReservationErrorPageIsShownAsItIs) {
  home_ = std::make_unique<RecordingHttpServer>(0, [](const std::string&) {
    return RecordingHttpServer::Page("<html><body>Maintenance until 03:00</body></html>",
                                     "503 Service Unavailable");
  });
  description_.home_url = home_->url(kHomePath);
  BuildAndShow();
  ASSERT_TRUE(Shows("Maintenance until 03:00"));
  EXPECT_FALSE(window_->WebBrowser1->OutOfService());
  RunFor(std::chrono::duration_cast<std::chrono::milliseconds>(kHomeRetryInterval) + 1s);
  EXPECT_EQ(home_->count(), 1u) << "no retries: the application has answered";
}

TEST_F(RecoveryTest, LeakingPageIsEndedAtTheMemoryLimitAndHomeComesBack) {
  // Far below the kiosk's limit and measured every second, so the test stays quick and small;
  // the page grabs 160 MiB a second.
  description_.web_memory_limit_mib = 300;
  description_.web_memory_poll = 1s;
  home_ = std::make_unique<RecordingHttpServer>(0, [](const std::string& line) {
    if (line.find("/leak") == std::string::npos)
      return RecordingHttpServer::Page("<html><body><h1>home</h1></body></html>");
    return RecordingHttpServer::Page(
        "<html><body>leaking<script>const hoard = [];"
        "setInterval(() => { for (let i = 0; i < 2; i++) {"
        " const block = new Uint8Array(8 << 20); block.fill(7); hoard.push(block); } }, 100);"
        "</script></body></html>");
  });
  description_.home_url = home_->url(kHomePath);
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BuildAndShow();
  ASSERT_TRUE(Shows(kHomeText));
  const std::size_t resident_before = ResidentKiB();

  window_->WebBrowser1->Navigate(home_->url("/leak"));
  ASSERT_TRUE(Shows("leaking"));
  ASSERT_TRUE(RunUntil([&] { return !terminations_.empty(); }, 60s));
  EXPECT_EQ(terminations_[0], WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 3; }, 5s));
  EXPECT_EQ(home_->requests()[2], kHomeRequest);
  EXPECT_TRUE(Shows(kHomeText));
  EXPECT_EQ(log.Count("web process exceeded its memory limit"), 1u);
  EXPECT_LT(ResidentKiB(), resident_before + 64 * 1024) << "the kiosk's own memory stays flat";
}

}  // namespace
}  // namespace corvent::app
