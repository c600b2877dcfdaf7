// The browser view recovering by itself with the real engine, in the real window under Xvfb:
// what only the engine can show (its web process killed, grown past its memory limit; a server
// that refuses; an error page that arrives). The rules themselves (back-off, retries, the wait
// for first bytes) are a table on a fake clock in kiosk/tests. Loopback servers stand in for
// the reservation application, a pseudo-terminal for the dispenser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <signal.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>

#include "command_server/http_server.h"
#include "service/metrics_sampler.h"
#include "tests/support/loopback_client.h"
#include "tests/support/process_output.h"
#include "window/failure_report.h"
#include "window/main_window.h"
#include "window/tests/picture_check.h"
#include "window/tests/test_support.h"
#include "window/web_browser.h"

namespace corvent::app {
namespace {

using corvent::testing::CapturedStderr;
using corvent::testing::RecordingHttpServer;
using corvent::testing::ResidentKiB;
using corvent::testing::RunUntil;
using corvent::testing::ShowsTextOnBackground;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

class RecoveryTest : public WindowFixture {
 protected:
  const std::string kHomeRequest = std::string("GET ") + kHomePath + " HTTP/1.1";

  void BuildAndShow(const std::function<void()>& before_show = {}) {
    Build();
    if (before_show) before_show();
    g_signal_connect(view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, int reason, gpointer self) {
                       static_cast<RecoveryTest*>(self)->terminations_.push_back(reason);
                     }),
                     this);
    Show();
  }

  WebKitWebView* view() { return WEBKIT_WEB_VIEW(peer().WebBrowser1()->widget().gobj()); }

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

  std::vector<int> terminations_;
};

TEST_F(RecoveryTest, KilledWebProcessGoesHomeAtOnceAndRoomCardsStillWork) {
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BoxWatcher boxes;
  BuildAndShow();
  MetricsSampler metrics([this] { return window_->Snapshot(); }, std::chrono::system_clock::now());
  ASSERT_TRUE(Shows(kHomeText));
  ASSERT_EQ(home_->count(), 1u);
  ASSERT_TRUE(RunUntil([] { return !WebProcesses().empty(); }));

  KillWebProcesses();
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 2; }, 60s));
  EXPECT_EQ(home_->requests()[1], kHomeRequest);
  EXPECT_TRUE(Shows(kHomeText));
  EXPECT_EQ(terminations_, std::vector<int>{WEBKIT_WEB_PROCESS_CRASHED});
  EXPECT_EQ(log.Count("web process crashed; going home now"), 1u) << log.Text();

  const std::string response =
      HttpGet(peer().IdHTTPServer1()->port(), "GET /ROOMCARD HTTP/1.1\r\n\r\n");
  EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(RunUntil([&] { return pty_.Received().find("\x01\x42") != std::string::npos; }));
  EXPECT_TRUE(boxes.seen.empty());
  EXPECT_FALSE(peer().WebBrowser1()->OutOfService());

  const kiosk::KioskMetrics m = metrics.Sample();
  EXPECT_EQ(m.web_process_terminations,
            (std::map<std::string, std::uint64_t>{
                {"crashed", 1}, {"exceeded_memory_limit", 0}, {"terminated_by_api", 0}}));
  EXPECT_TRUE(m.line_up);
  EXPECT_EQ(m.room_card_requests, 1u);
  EXPECT_EQ(m.frames_sent.at(0x42), 1u);
  EXPECT_EQ(m.error_boxes_open, 0);
}

TEST_F(RecoveryTest, UnreachableHomeShowsOutOfServiceThenGoesHomeOnceTheServerIsUp) {
  const std::uint16_t port = UnusedPort();
  description_.home_url = "http://127.0.0.1:" + std::to_string(port) + kHomePath;
  CapturedStderr log("recovery", /*echo_at_end=*/true);
  BoxWatcher boxes;
  BuildAndShow();
  MetricsSampler metrics([this] { return window_->Snapshot(); }, std::chrono::system_clock::now());
  ASSERT_TRUE(Shows(kOutOfServiceText, 60s));
  EXPECT_TRUE(peer().WebBrowser1()->OutOfService());
  const kiosk::KioskMetrics during = metrics.Sample();
  const auto counted_from = Clock::now();
  EXPECT_TRUE(during.home_out_of_service);
  EXPECT_TRUE(SnapshotHasText("out-of-service"));
  // Address and engine text reach standard error only.
  const std::string page = PageSource();
  for (const std::string& technical :
       std::vector<std::string>{"127.0.0.1", std::to_string(port), "onnect", "rror"})
    EXPECT_EQ(page.find(technical), std::string::npos) << technical;

  home_ = std::make_unique<RecordingHttpServer>(port);
  ASSERT_TRUE(RunUntil([&] { return home_->count() >= 1; }, 60s));
  EXPECT_EQ(home_->requests()[0], kHomeRequest);
  EXPECT_TRUE(Shows(kHomeText));
  EXPECT_FALSE(peer().WebBrowser1()->OutOfService());
  const auto counted_to = Clock::now();
  const kiosk::KioskMetrics after = metrics.Sample();
  EXPECT_FALSE(after.home_out_of_service);
  EXPECT_GE(after.out_of_service_seconds, during.out_of_service_seconds);
  EXPECT_NEAR(after.out_of_service_seconds - during.out_of_service_seconds,
              std::chrono::duration<double>(counted_to - counted_from).count(), 0.5)
      << "the whole outage is counted";
  // The address and the engine's text, once on standard error.
  EXPECT_EQ(log.Count("cannot load http://127.0.0.1:" + std::to_string(port) + kHomePath), 1u)
      << log.Text();
  EXPECT_EQ(log.Count("pages load again"), 1u);
  EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(RecoveryTest, ReservationErrorPageIsShownAsItIs) {
  home_ = std::make_unique<RecordingHttpServer>(0, [](const std::string&) {
    return RecordingHttpServer::Page("<html><body>Maintenance until 03:00</body></html>",
                                     "503 Service Unavailable");
  });
  description_.home_url = home_->url(kHomePath);
  BuildAndShow();
  ASSERT_TRUE(Shows("Maintenance until 03:00"));
  // The engine counts the answer as a page, not a failure: no out-of-service page, no retries.
  EXPECT_TRUE(RunUntil([&] { return peer().WebBrowser1()->State() == PageState::kLoaded; }));
  EXPECT_FALSE(peer().WebBrowser1()->OutOfService());
  EXPECT_EQ(home_->count(), 1u);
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

  peer().WebBrowser1()->Navigate(home_->url("/leak"));
  ASSERT_TRUE(Shows("leaking"));
  ASSERT_TRUE(RunUntil([&] { return !terminations_.empty(); }, 60s));
  EXPECT_EQ(terminations_[0], WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 3; }, 60s));
  EXPECT_EQ(home_->requests()[2], kHomeRequest);
  EXPECT_TRUE(Shows(kHomeText));
  EXPECT_EQ(log.Count("web process exceeded its memory limit"), 1u);
  EXPECT_LT(ResidentKiB(), resident_before + 64 * 1024) << "the kiosk's own memory stays flat";
}

}  // namespace
}  // namespace corvent::app
