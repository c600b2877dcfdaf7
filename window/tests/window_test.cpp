// The real window under Xvfb: layout, wiring, log, error box, home navigation, with a
// pseudo-terminal as the dispenser and a loopback server as the reservation application.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "command_server/http_server.h"
#include "common/failure.h"
#include "common/unique_fd.h"
#include "dispenser/frames.h"
#include "dispenser/serial_channel.h"
#include "dispenser/tcp_channel.h"
#include "launcher/run.h"
#include "tests/support/loopback_client.h"
#include "window/activity_log_view.h"
#include "window/failure_report.h"
#include "window/layout.h"
#include "window/main_window.h"
#include "window/panel.h"
#include "window/tests/test_support.h"
#include "window/web_browser.h"

namespace corvent::app {
namespace {

using corvent::testing::PtyPair;
using corvent::testing::RecordingHttpServer;
using corvent::testing::RunFrames;
using corvent::testing::RunUntil;
using namespace std::chrono_literals;

// Presses OK on every box that opens, keeping what it said.
class BoxWatcher {
 public:
  BoxWatcher() {
    connection_ = Glib::signal_timeout().connect(
        [this] {
          for (auto& box : OpenBoxes()) seen.push_back(box);
          if (dismiss && OpenBoxCount() > 0) DismissOpenBoxes();
          return true;
        },
        20);
  }
  ~BoxWatcher() { connection_.disconnect(); }
  std::vector<std::pair<std::string, std::string>> seen;
  bool dismiss = true;

 private:
  sigc::connection connection_;
};

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

std::string HttpGet(std::uint16_t port, const std::string& request) {
  return corvent::testing::Exchange(port, request).bytes;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class WindowTest : public WindowFixture {};

TEST_F(WindowTest, LayoutMatchesTheDesignScaledByTheFontResolution) {
  auto& w = BuildAndShow();
  const char* dpi_text = std::getenv("CORVENT_TEST_DPI");
  const double dpi = dpi_text ? std::atof(dpi_text) : 96.0;
  ASSERT_DOUBLE_EQ(peer().scale(), dpi / 96.0);
  const auto s = [&](int design) { return layout::Scaled(design, peer().scale()); };

  // Covers the whole monitor, with no window manager to help.
  auto monitor =
      std::dynamic_pointer_cast<Gdk::Monitor>(w.get_display()->get_monitors()->get_object(0));
  Gdk::Rectangle screen;
  monitor->get_geometry(screen);
  ASSERT_TRUE(RunUntil([&] { return w.get_width() == screen.get_width(); }));
  EXPECT_EQ(w.get_height(), screen.get_height());
  EXPECT_FALSE(w.get_decorated());

  EXPECT_EQ(peer().Panel1()->get_height(), s(59));
  EXPECT_EQ(peer().Panel1()->get_width(), screen.get_width());
  EXPECT_EQ(peer().WebBrowser1()->widget().get_height(), screen.get_height() - s(59));

  graphene_rect_t log;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(peer().ListBox1()->gobj()),
                                        GTK_WIDGET(peer().Panel1()->gobj()), &log));
  EXPECT_EQ(log.size.width, s(621));
  EXPECT_EQ(log.origin.x + log.size.width, screen.get_width() - s(1));
  EXPECT_EQ(log.origin.y, s(1));
  EXPECT_EQ(log.size.height, s(59) - 2 * s(1));

  graphene_rect_t home;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(peer().Button2()->gobj()),
                                        GTK_WIDGET(peer().Panel1()->gobj()), &home));
  EXPECT_EQ(home.origin.x, s(232));
  EXPECT_EQ(home.origin.y, s(18));
  EXPECT_EQ(home.size.width, s(75));
  EXPECT_EQ(home.size.height, s(25));
  EXPECT_EQ(peer().Button2()->get_label(), "HOME");

  EXPECT_FALSE(peer().Button1()->get_visible());
  EXPECT_FALSE(peer().rgKind()->get_visible());
  EXPECT_FALSE(peer().edURL()->get_visible());
  EXPECT_EQ(peer().rgKind()->ItemIndex(), 0);
  EXPECT_EQ(std::string(peer().edURL()->get_text()), description_.home_url);
  std::vector<std::string> captions;
  for (auto* item = peer().rgKind()->get_first_child(); item; item = item->get_next_sibling())
    captions.push_back(dynamic_cast<Gtk::CheckButton&>(*item).get_label());
  EXPECT_EQ(captions, (std::vector<std::string>{"com3", description_.device_address}));
}

TEST_F(WindowTest, StartsWith0140ThenPollsAndGoesHomeOnceWhenShownAndActivated) {
  Build();
  EXPECT_EQ(Hex(pty_.Received()), "01 40 ") << "the first frame of a run";
  EXPECT_EQ(home_->count(), 0u) << "nothing is loaded before the window is shown";
  window_->ShowKiosk();
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 1; }));
  EXPECT_EQ(home_->requests()[0], "GET /resv_statuses/check_resv HTTP/1.1");
  ASSERT_TRUE(RunUntil([&] { return pty_.Received().size() >= 6; }));
  EXPECT_EQ(Hex(pty_.Received().substr(0, 6)), "01 40 01 37 01 37 ");
  EXPECT_TRUE(window_->is_active()) << "shown and activated together";
  // Two more polls: the loop has gone on for seconds since the window was activated.
  ASSERT_TRUE(RunUntil([&] { return CountOf(pty_.Received(), "\x01\x37") >= 4; }));
  EXPECT_EQ(home_->count(), 1u) << "one navigation for the showing and the activation";

  // HOME, clicked by code and by the user's path alike.
  TfrmCorvent::Click(*peer().Button2());
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 2; }));
}

// Under tests/with-cage-no-keyboard: the compositor never activates the window, and the view
// still goes home at once, not at the first 100 s trip.
TEST_F(WindowTest, GoesHomeWhenShownOnASeatThatNeverActivatesTheWindow) {
  if (!std::getenv("CORVENT_TEST_SEAT_WITHOUT_KEYBOARD"))
    GTEST_SKIP() << "needs a compositor that never activates the window";
  description_.timer2_interval_ms = 100000;
  Build();
  window_->ShowKiosk();
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 1; }, 60s));
  EXPECT_EQ(home_->requests()[0], "GET /resv_statuses/check_resv HTTP/1.1");
  ASSERT_TRUE(RunUntil([&] { return CountOf(pty_.Received(), "\x01\x37") >= 3; }));
  EXPECT_FALSE(window_->is_active()) << "the seat was meant to have no keyboard";
  EXPECT_EQ(home_->count(), 1u);
}

TEST_F(WindowTest, HiddenButton1SendsTheRoomCardFrame) {
  Build();
  pty_.Received();
  TfrmCorvent::Click(*peer().Button1());
  ASSERT_TRUE(RunUntil([&] { return pty_.Received().find("\x01\x42") != std::string::npos; }));
  EXPECT_EQ(Hex(pty_.Received()).substr(0, 12), "01 40 01 42 ");
}

// A listening socket on a free port of 127.0.0.1, playing the dispenser on the TCP link.
class TcpDevice {
 public:
  const std::string& port() const { return listener_.port(); }
  // Takes the kiosk's connection, turning the main loop while it comes.
  bool Accept() {
    return RunUntil([&] {
      pollfd ready{listener_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return false;
      peer_.Reset(::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      return peer_.valid();
    });
  }
  // Everything received so far.
  const std::string& Received() {
    char buffer[256];
    ssize_t n;
    while (peer_.valid() && (n = ::recv(peer_.get(), buffer, sizeof buffer, 0)) > 0)
      received_.append(buffer, static_cast<std::size_t>(n));
    return received_;
  }

 private:
  corvent::testing::LoopbackListener listener_;
  UniqueFd peer_;
  std::string received_;
};

// rgKind is read at every frame: the same window sends on the serial line, on the TCP link or
// nowhere, as its ItemIndex is at the moment of the call.
TEST_F(WindowTest, EachFrameGoesWhereRgKindPointsWhenItIsSent) {
  TcpDevice device;
  description_.device_port = device.port();
  description_.timer1_interval_ms = 3600 * 1000;  // no polls: only the frames below
  Build();
  peer().ApdComPortx()->SetOpen(true);  // the kiosk itself never opens it
  ASSERT_TRUE(device.Accept());
  ASSERT_EQ(Hex(pty_.Received()), "01 40 ");
  const struct {
    int item_index;
    const char* serial;
    const char* tcp;
  } steps[] = {
      {1, "01 40 ", "01 42 "},
      {0, "01 40 01 42 ", "01 42 "},
      {-1, "01 40 01 42 ", "01 42 "},
      {2, "01 40 01 42 ", "01 42 "},
      {1, "01 40 01 42 ", "01 42 01 42 "},
      {0, "01 40 01 42 01 42 ", "01 42 01 42 "},
  };
  for (const auto& step : steps) {
    peer().rgKind()->SetItemIndex(step.item_index);
    ASSERT_EQ(peer().rgKind()->ItemIndex(), step.item_index < 2 ? step.item_index : -1);
    TfrmCorvent::Click(*peer().Button1());
    ASSERT_TRUE(RunUntil([&] {
      return Hex(pty_.Received()) == step.serial && Hex(device.Received()) == step.tcp;
    })) << "ItemIndex "
        << step.item_index << ": serial " << Hex(pty_.Received()) << ", TCP "
        << Hex(device.Received());
  }
}

TEST_F(WindowTest, DeviceBytesBecomeLogLinesLastOnTopSelected) {
  BuildAndShow();
  pty_.Send(std::string("\x06\x15\x40", 3));
  ASSERT_TRUE(RunUntil([&] { return peer().ListBox1()->lines().size() == 3; }));
  const auto& lines = peer().ListBox1()->lines();
  EXPECT_EQ(lines.at(0), "40");
  EXPECT_EQ(lines.at(1), "15");
  EXPECT_EQ(lines.at(2), "06");
  peer().ListBox1()->Flush();
  EXPECT_EQ(peer().ListBox1()->selected(), 0);
}

TEST_F(WindowTest, EveryNewLineTakesSelectionAndViewBackToTheTop) {
  BuildAndShow();
  ActivityLogView& log = *peer().ListBox1();
  for (int i = 0; i < 30; ++i) window_->AddLogLine("line " + std::to_string(i));
  ASSERT_TRUE(RunFrames(log));
  log.Select(5);
  auto adjustment = log.get_vadjustment();
  adjustment->set_value(adjustment->get_upper());
  ASSERT_TRUE(RunFrames(log));
  window_->AddLogLine("");
  peer().ListBox1()->Flush();
  EXPECT_EQ(peer().ListBox1()->selected(), 0);
  EXPECT_EQ(peer().ListBox1()->lines().at(0), "");
  EXPECT_EQ(peer().ListBox1()->lines().at(6), "line 24");
  EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_lower());
  // Still in view once the list has laid itself out again, also when lines come in bursts.
  ASSERT_TRUE(RunFrames(log));
  EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_lower());
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 4; ++i) window_->AddLogLine("request line " + std::to_string(i));
    Glib::MainContext::get_default()->iteration(false);
    window_->AddLogLine("06");
    ASSERT_TRUE(RunFrames(log));
    EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_lower()) << "burst " << burst;
    peer().ListBox1()->Flush();
    EXPECT_EQ(peer().ListBox1()->selected(), 0);
  }
  // Lines that are not text, or hold a NUL, are kept as they are.
  window_->AddLogLine(std::string("a\0b\xFF", 4));
  EXPECT_EQ(peer().ListBox1()->lines().at(0), std::string("a\0b\xFF", 4));
  EXPECT_TRUE(RunFrames(log)) << "drawn like any other line";
}

TEST_F(WindowTest, LineBreaksInsideALineShowAsMarksInItsOneRow) {
  BuildAndShow();
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"UnparsedParams: a=1\r\nb=2", "UnparsedParams: a=1\u240D\u240Ab=2"},
      {"Params: p0: x\ny,", "Params: p0: x\u240Ay,"},
      {"\rcr\r", "\u240Dcr\u240D"},
      {"ls\u2028ps\u2029end", "ls\u2424ps\u2424end"},
      {"vt\vff\fend", "vt\vff\fend"},
  };
  for (const auto& c : cases) {
    window_->AddLogLine(c.line);
    ASSERT_TRUE(RunFrames(*peer().ListBox1()));
    EXPECT_EQ(peer().ListBox1()->lines().at(0), c.line) << "the stored line is unchanged";
    const auto rows = peer().ListBox1()->ShownRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].first, 0u);
    EXPECT_EQ(rows[0].second, c.shown);
    auto layout = peer().ListBox1()->create_pango_layout(rows[0].second);
    layout->set_single_paragraph_mode(true);
    EXPECT_EQ(layout->get_line_count(), 1) << c.shown;
  }
}

TEST_F(WindowTest, LogIsCappedDroppingTheOldest) {
  Build();
  for (int i = 0; i < 10005; ++i) window_->AddLogLine(std::to_string(i));
  const auto& lines = peer().ListBox1()->lines();
  EXPECT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.at(0), "10004");
  EXPECT_EQ(lines.at(9999), "5");
  peer().ListBox1()->Flush();
  EXPECT_EQ(peer().ListBox1()->selected(), 0);
}

TEST_F(WindowTest, HandlerFailureShowsTheErrorBoxWhileTimersAndDeviceGoOn) {
  BuildAndShow();
  BoxWatcher boxes;
  boxes.dismiss = false;
  bool sensitive_while_open = true;
  std::string sent_while_open;
  Glib::signal_timeout().connect_once(
      [&] {
        pty_.Received();
        const auto before = pty_.Received().size();
        pty_.Send("\x23");
        RunUntil([&] { return pty_.Received().size() >= before + 4; }, 5s);
        sent_while_open = pty_.Received().substr(before);
        sensitive_while_open = window_->get_sensitive();
        DismissOpenBoxes();
      },
      300);
  window_->ShowFailure(std::make_exception_ptr(Failure("ETest", "Something went wrong")));
  ASSERT_FALSE(boxes.seen.empty());
  EXPECT_EQ(boxes.seen[0].first, peer().title_text()) << "titled with the program's title";
  EXPECT_EQ(boxes.seen[0].second, "Something went wrong.");
  EXPECT_FALSE(sensitive_while_open);
  EXPECT_EQ(Hex(sent_while_open.substr(0, 4)), "01 37 01 37 ");
  EXPECT_EQ(peer().ListBox1()->lines().at(0), "23") << "device data is logged inside the box";
  EXPECT_TRUE(window_->get_sensitive());
  EXPECT_EQ(peer().ListBox1()->lines().size(), 1u) << "failures never reach the log";
}

TEST_F(WindowTest, RepeatedFailuresStackBoxesOnlyUpToTheCap) {
  BuildAndShow();
  int most_open = 0, ran = 0, ran_while_open = -1, open_then = -1;
  auto watch = Glib::signal_timeout().connect(
      [&] {
        most_open = std::max(most_open, OpenBoxCount());
        return true;
      },
      10);
  // The boxes' loops are nested inside this test's, so look and close from a timer.
  auto closer = Glib::signal_timeout().connect(
      [&] {
        if (ran_while_open < 0) {
          ran_while_open = ran;
          open_then = OpenBoxCount();
        }
        DismissOpenBoxes();
        return true;
      },
      1500);
  for (int i = 0; i < 3 * kMaxOpenBoxes; ++i) {
    peer().QueueOnMainThread([&ran] {
      ++ran;
      throw Failure("ETest", "again");
    });
  }
  ASSERT_TRUE(RunUntil(
      [&] { return ran == 3 * kMaxOpenBoxes && ran_while_open >= 0 && OpenBoxCount() == 0; }));
  watch.disconnect();
  closer.disconnect();
  EXPECT_EQ(ran_while_open, 3 * kMaxOpenBoxes) << "queued tasks go on running inside the boxes";
  EXPECT_EQ(open_then, kMaxOpenBoxes);
  EXPECT_EQ(most_open, kMaxOpenBoxes);
  EXPECT_TRUE(window_->get_sensitive());
}

// A timer of the test's own, removed when the test ends however it ends.
class TestTimer {
 public:
  TestTimer(std::function<bool()> tick, unsigned interval_ms)
      : connection_(Glib::signal_timeout().connect(std::move(tick), interval_ms)) {}
  ~TestTimer() { connection_.disconnect(); }

 private:
  sigc::connection connection_;
};

// The device stops reading until the poll itself is refused and opens a box; once the device
// reads again, polls go on going out every second while that box is still open.
TEST_F(WindowTest, PollsGoOnInsideTheBoxThatAFailingPollOpened) {
  BuildAndShow();
  ASSERT_TRUE(RunUntil([&] { return CountOf(pty_.Received(), "\x01\x37") >= 1; }));
  const std::size_t mark = pty_.Received().size();
  for (int i = 0; i < 100000; ++i) {
    try {
      peer().SendDispenserCommand(dispenser::kRoomCardCommand);
    } catch (const Failure&) {
      break;
    }
  }
  // Looks from a timer of its own, which runs inside the boxes' loops and never blocks.
  std::vector<std::pair<std::string, std::string>> first_boxes;
  std::size_t polls_while_open = 0;
  bool done = false;
  std::chrono::steady_clock::time_point opened;
  TestTimer watcher(
      [&] {
        if (done) return false;
        if (first_boxes.empty()) {
          if (OpenBoxCount() == 0) return true;
          first_boxes = OpenBoxes();
          opened = std::chrono::steady_clock::now();
        }
        pty_.ReadAll();  // the device reads again
        polls_while_open = CountOf(pty_.received().substr(mark), "\x01\x37");
        if (polls_while_open >= 3 || std::chrono::steady_clock::now() - opened > 6s) {
          done = true;
          DismissOpenBoxes();
        }
        return true;
      },
      20);
  ASSERT_TRUE(RunUntil([&] { return done && OpenBoxCount() == 0; }, 30s));
  ASSERT_FALSE(first_boxes.empty());
  EXPECT_EQ(first_boxes[0].second, "Output buffer too small for block.");
  EXPECT_GE(polls_while_open, 3u) << "polls go out while the poll's own box is open";
  EXPECT_TRUE(window_->get_sensitive());
}

// The home timer likewise: a failure inside its tick opens a box, and it keeps ticking.
TEST_F(WindowTest, HomeTimerTicksInsideTheBoxThatItsOwnTickOpened) {
  description_.timer2_interval_ms = 500;
  BuildAndShow();
  int clicks = 0;
  int clicks_while_open = -1;
  std::chrono::steady_clock::time_point opened;
  peer().Button2()->signal_clicked().connect([&] {
    if (++clicks > 1) return;
    opened = std::chrono::steady_clock::now();
    window_->ShowFailure(std::make_exception_ptr(Failure("ETest", "Navigation failed")));
  });
  TestTimer watcher(
      [&] {
        if (OpenBoxCount() > 0 && (clicks >= 4 || std::chrono::steady_clock::now() - opened > 5s)) {
          clicks_while_open = clicks - 1;
          DismissOpenBoxes();
        }
        return true;
      },
      20);
  ASSERT_TRUE(RunUntil([&] { return clicks_while_open >= 0 && OpenBoxCount() == 0; }, 10s));
  EXPECT_GE(clicks_while_open, 3);
}

TEST_F(WindowTest, MissingDeviceIsReportedAndTheKioskRunsOn) {
  description_.serial_device = (std::filesystem::path(dir_.path()) / "no-such-tty").string();
  BoxWatcher boxes;
  BuildAndShow();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].second, "ie_BadId - Specified comport doesn't exist.");
  EXPECT_FALSE(peer().ApdComPort1()->Open());
  ASSERT_TRUE(RunUntil([&] { return home_->count() == 1; }));
  const auto dropped = [&] { return peer().controller().metrics().frames_dropped; };
  const std::uint64_t before = dropped();
  peer().SendDispenserCommand(0x42);  // dropped without a word
  EXPECT_EQ(dropped(), before + 1);
  // A poll of the timer's dropped alike.
  ASSERT_TRUE(RunUntil([&] { return dropped() >= before + 2; }));
  EXPECT_EQ(boxes.seen.size(), 1u);
  EXPECT_TRUE(peer().ListBox1()->lines().size() == 0);
}

TEST_F(WindowTest, HeldDeviceIsReportedAsAlreadyOpen) {
  dispenser::SerialChannel other(pty_.slave_path());
  other.SetOpen(true);
  BoxWatcher boxes;
  Build();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].second, "ie_Open - device already open.");
}

TEST_F(WindowTest, RequestsAreLoggedInFoursAndRoomCardSendsItsFrame) {
  BuildAndShow();
  const auto port = peer().IdHTTPServer1()->port();
  const std::string response = HttpGet(port, "GET /ROOMCARD?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(RunUntil([&] { return peer().ListBox1()->lines().size() == 4; }));
  const auto& lines = peer().ListBox1()->lines();
  EXPECT_EQ(lines.at(3), "RawHTTPCommand: GET /ROOMCARD?a=1&b=2 HTTP/1.1");
  EXPECT_EQ(lines.at(2), "UnparsedParams: a=1&b=2");
  EXPECT_EQ(lines.at(1), "Command: GET,  Document: /ROOMCARD,  RemoteIP: 127.0.0.1");
  EXPECT_EQ(lines.at(0), "Params: p0: a=1,p1: b=2,");
  peer().ListBox1()->Flush();
  EXPECT_EQ(peer().ListBox1()->selected(), 0);
  ASSERT_TRUE(RunUntil([&] { return pty_.Received().find("\x01\x42") != std::string::npos; }));

  // Two at once: eight lines, each request's four together.
  std::thread a([&] { HttpGet(port, "GET /a HTTP/1.1\r\n\r\n"); });
  std::thread b([&] { HttpGet(port, "GET /b HTTP/1.1\r\n\r\n"); });
  a.join();
  b.join();
  ASSERT_TRUE(RunUntil([&] { return lines.size() == 12; }));
  for (int group : {0, 4}) {
    const std::string document = lines.at(group + 1).substr(25, 2);
    EXPECT_EQ(lines.at(group + 3), "RawHTTPCommand: GET " + document + " HTTP/1.1");
    EXPECT_EQ(lines.at(group + 2), "UnparsedParams: ");
    EXPECT_EQ(lines.at(group), "Params: ");
  }
}

TEST_F(WindowTest, SettingsFileIsWrittenBackAtDestruction) {
  Build();
  window_.reset();
  EXPECT_TRUE(std::filesystem::exists(description_.settings_path));
  EXPECT_EQ(std::filesystem::file_size(description_.settings_path), 0u);
}

TEST_F(WindowTest, PortHeldEndsStartUpWithTheLastChanceReportAndNoFrame) {
  command_server::HttpServer holder(0, [](const auto&, auto&) {});
  holder.Activate();
  description_.http_port = holder.port();
  BoxWatcher boxes;
  EXPECT_EQ(RunKiosk(description_), 1);
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].first, "Application Error");
  EXPECT_NE(
      boxes.seen[0].second.find("Could not bind socket. Address and port are already in use."),
      std::string::npos);
  EXPECT_EQ(boxes.seen[0].second.rfind("Exception ", 0), 0u);
  EXPECT_EQ(pty_.Received(), "") << "no frame before the failure";
  EXPECT_FALSE(std::filesystem::exists(description_.settings_path));
}

// The texts of the rows drawn last, top first.
std::vector<std::string> RowTexts(const ActivityLogView& view) {
  std::vector<std::string> texts;
  for (const auto& row : view.ShownRows()) texts.push_back(row.second);
  return texts;
}

// A small window holding nothing but a log of the given cap, on the screen.
struct LogWindow {
  explicit LogWindow(std::size_t cap) : view(Gtk::make_managed<ActivityLogView>(cap)) {
    window.set_default_size(300, 80);
    window.set_child(*view);
    window.present();
  }
  Gtk::Window window;
  ActivityLogView* view;
};

// Adds "line <from>" to "line <to - 1>", each in a frame of its own (`shown` counts the log's
// frames); returns how often they changed the scroll range.
int AddOneAFrame(ActivityLogView& view, const int& shown, int from, int to) {
  int changes = 0;
  sigc::connection counting = view.get_vadjustment()->signal_changed().connect([&] { ++changes; });
  for (int i = from; i < to; ++i) {
    const int target = shown + 1;
    view.AddLine("line " + std::to_string(i));
    if (!RunUntil([&] { return shown == target; })) {
      ADD_FAILURE() << "line " << i << " was never shown";
      break;
    }
  }
  counting.disconnect();
  return changes;
}

// Past a few hundred lines a longer scroll range changes nothing drawn while the view is at
// the top, so it is not set for every new line (each change lays the window out again); it is
// set as soon as the view moves, and every line can be scrolled to.
TEST(ActivityLogViewTest, ScrollRangeCatchesUpWhenTheViewMoves) {
  LogWindow log(5000);
  ActivityLogView* view = log.view;
  int shown = 0;
  view->signal_shown().connect([&] { ++shown; });
  for (int i = 0; i < 1000; ++i) view->AddLine("line " + std::to_string(i));
  ASSERT_TRUE(RunUntil([&] { return shown == 1; }));
  ASSERT_TRUE(RunFrames(*view));
  auto adjustment = view->get_vadjustment();
  const double row_height = adjustment->get_upper() / 1000;
  ASSERT_GT(row_height, 0);
  EXPECT_EQ(AddOneAFrame(*view, shown, 1000, 1003), 0);
  EXPECT_EQ(view->ShownRows().at(0).second, "line 1002");

  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ASSERT_TRUE(RunUntil([&] { return adjustment->get_upper() > 1000 * row_height; }));
  EXPECT_DOUBLE_EQ(adjustment->get_upper(), 1003 * row_height) << "set as the view moved";
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ASSERT_TRUE(RunFrames(*view));
  ASSERT_FALSE(view->ShownRows().empty());
  EXPECT_EQ(view->ShownRows().back().first, 1002u);
  EXPECT_EQ(view->ShownRows().back().second, "line 0");
}

// While the scroll bar is an overlay indicator at rest, nothing shows the range: a longer one
// waits until the indicator fades in or the view moves, once the view can move at all.
TEST(ActivityLogViewTest, ScrollRangeWaitsWhileTheScrollBarIsNotShown) {
  LogWindow log(500);
  ActivityLogView* view = log.view;
  ASSERT_TRUE(view->get_overlay_scrolling());
  Gtk::Widget* bar = view->get_vscrollbar();
  ASSERT_NE(bar, nullptr);
  int shown = 0;
  view->signal_shown().connect([&] { ++shown; });
  for (int i = 0; i < 20; ++i) view->AddLine("line " + std::to_string(i));
  ASSERT_TRUE(RunUntil([&] { return shown == 1; }));
  ASSERT_TRUE(RunFrames(*view));
  ASSERT_EQ(bar->get_opacity(), 0.0) << "the indicator is faded out at rest";
  auto adjustment = view->get_vadjustment();
  const double row_height = adjustment->get_upper() / 20;
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size()) << "set while the view fit";

  EXPECT_EQ(AddOneAFrame(*view, shown, 20, 30), 0);
  EXPECT_EQ(view->ShownRows().at(0).second, "line 29");

  bar->set_opacity(0.1);  // as the indicator starts to fade in
  ASSERT_TRUE(RunUntil([&] { return adjustment->get_upper() > 20 * row_height; }));
  EXPECT_DOUBLE_EQ(adjustment->get_upper(), 30 * row_height);

  // Shown, the indicator gets every line's range again.
  view->AddLine("line 30");
  ASSERT_TRUE(RunUntil([&] { return shown == 12; }));
  EXPECT_DOUBLE_EQ(adjustment->get_upper(), 31 * row_height);

  // Faded out again with a range kept back, as the window is closed.
  bar->set_opacity(0.0);
  view->AddLine("line 31");
  ASSERT_TRUE(RunUntil([&] { return shown == 13; }));
  EXPECT_DOUBLE_EQ(adjustment->get_upper(), 31 * row_height);
}

// A device that answers every poll alike: once every row in view shows that answer, another
// one changes nothing drawn and asks for no frame; a different line is drawn as ever.
TEST(ActivityLogViewTest, ALineLikeEveryRowInViewAsksForNoFrame) {
  LogWindow log(500);
  ActivityLogView* view = log.view;
  int shown = 0;
  view->signal_shown().connect([&] { ++shown; });
  for (int i = 0; i < 30; ++i) view->AddLine("06");
  ASSERT_TRUE(RunUntil([&] { return shown == 1; }));
  ASSERT_TRUE(RunFrames(*view));
  ASSERT_EQ(view->get_vscrollbar()->get_opacity(), 0.0);
  auto adjustment = view->get_vadjustment();
  const double row_height = adjustment->get_upper() / 30;
  int frames = 0;
  auto clock = log.window.get_frame_clock();
  clock->signal_update().connect([&] { ++frames; });
  clock->signal_paint().connect([&] { ++frames; });

  // The window's first frames come and go on their own.
  const auto frame_within = [&](std::chrono::milliseconds span) {
    const int before = frames;
    return RunUntil([&] { return frames > before; }, span);
  };
  ASSERT_TRUE(RunUntil([&] { return !frame_within(150ms); }));
  frames = 0;
  for (int i = 0; i < 5; ++i) {
    view->AddLine("06");
    EXPECT_FALSE(frame_within(50ms)) << "line " << i;
  }
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(shown, 6) << "each line is in the list at once";
  EXPECT_EQ(view->lines().size(), 35u);
  EXPECT_EQ(view->selected(), 0);

  view->AddLine("15");
  ASSERT_TRUE(RunUntil([&] {
    const auto rows = view->ShownRows();
    return !rows.empty() && rows[0].second == "15";
  }));
  EXPECT_GT(frames, 0);
  EXPECT_EQ(view->ShownRows().at(1).second, "06");
  adjustment->set_value(adjustment->get_upper());
  ASSERT_TRUE(RunUntil([&] { return adjustment->get_upper() > 30 * row_height; }));
  EXPECT_DOUBLE_EQ(adjustment->get_upper(), 36 * row_height) << "every line can be scrolled to";
}

// Lines added between two frames reach the list as one change at the next frame, the list
// builds no widget per line and never changes size for its lines (so the window is not laid
// out again for each), and every row shows the line at its place wherever it is scrolled.
TEST(ActivityLogViewTest, LinesBetweenFramesArriveAsOneChangeWithoutAResize) {
  LogWindow log(500);
  ActivityLogView* view = log.view;
  view->set_overlay_scrolling(false);  // a scroll bar always drawn, which each range changes
  const auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) view->AddLine("line " + std::to_string(i));
  };
  add(0, 20);
  ASSERT_TRUE(RunFrames(*view));
  ASSERT_EQ(RowTexts(*view).at(0), "line 19");
  Gtk::Widget* rows = view->get_child();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->get_first_child(), nullptr) << "rows are drawn, not built as widgets";
  int minimum = -1, natural = -1, ignored = 0;
  rows->measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, ignored, ignored);
  const int minimum_before = minimum, natural_before = natural;

  int shown = 0;
  view->signal_shown().connect([&] { ++shown; });
  auto adjustment = view->get_vadjustment();
  int range_changes = 0;
  adjustment->signal_changed().connect([&] { ++range_changes; });

  add(20, 1000);  // past the cap of 500
  EXPECT_EQ(shown, 0) << "nothing reaches the list before the next frame";
  EXPECT_EQ(RowTexts(*view).at(0), "line 19");
  ASSERT_TRUE(RunUntil([&] { return shown == 1; }));
  EXPECT_EQ(range_changes, 1) << "one change for all the lines of a frame";
  ASSERT_TRUE(RunFrames(*view));
  auto texts = RowTexts(*view);
  ASSERT_GE(texts.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(texts[k], "line " + std::to_string(999 - k));
  EXPECT_EQ(view->selected(), 0);
  EXPECT_GT(adjustment->get_upper(), 400 * adjustment->get_page_size() / 4)
      << "the scroll range covers every line";
  rows->measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, ignored, ignored);
  EXPECT_EQ(minimum, minimum_before) << "the lines never change the list's size";
  EXPECT_EQ(natural, natural_before);

  // At the cap the range stays: the rows only show other lines.
  const double upper_at_cap = adjustment->get_upper();
  add(1000, 1010);
  ASSERT_TRUE(RunUntil([&] { return shown == 2; }));
  ASSERT_TRUE(RunFrames(*view));
  EXPECT_EQ(RowTexts(*view)[0], "line 1009");
  EXPECT_EQ(adjustment->get_upper(), upper_at_cap);
  EXPECT_EQ(view->lines().size(), 500u);
  EXPECT_EQ(view->lines().at(499), "line 510");

  // Scrolled anywhere, every row shows the line at its place; a new line brings the top back.
  for (const double fraction : {0.0, 0.3, 1.0, 0.0}) {
    adjustment->set_value(adjustment->get_lower() +
                          fraction * (adjustment->get_upper() - adjustment->get_page_size()));
    ASSERT_TRUE(RunFrames(*view));
    const auto shown_rows = view->ShownRows();
    ASSERT_GE(shown_rows.size(), 3u);
    if (fraction == 1.0) {
      EXPECT_EQ(shown_rows.back().first, 499u) << "the last line in view";
    }
    for (const auto& [position, text] : shown_rows) {
      ASSERT_EQ(text, view->lines().at(position)) << "scrolled to " << fraction;
    }
    add(2000, 2003);
    ASSERT_TRUE(RunFrames(*view));
    EXPECT_EQ(view->ShownRows().at(0).first, 0u) << "scrolled to " << fraction;
    EXPECT_EQ(view->selected(), 0);
    view->Select(7);
    EXPECT_EQ(view->selected(), 7);
    ASSERT_TRUE(RunFrames(*view));
  }
}

}  // namespace
}  // namespace corvent::app
