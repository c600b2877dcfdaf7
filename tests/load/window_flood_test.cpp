// Floods against the whole kiosk. Long form posts leave its memory flat. Room-card requests
// while the device has stopped reading:
// every request is answered, the refused frames reach the error box only up to its cap, the
// frames that did go out are whole and in order, and the kiosk takes frames again once the
// device reads and the boxes are closed. Runs under tests/with-xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_server/http_server.h"
#include "command_server/limits.h"
#include "common/failure.h"
#include "dispenser/frames.h"
#include "kiosk/log_line.h"
#include "launcher/heap_trim.h"
#include "service/service_status.h"
#include "tests/load/load_support.h"
#include "tests/support/process_output.h"
#include "window/activity_log_view.h"
#include "window/failure_report.h"
#include "window/main_window.h"
#include "window/tests/test_support.h"

namespace corvent::load {
namespace {

using corvent::testing::RecordingHttpServer;
using corvent::testing::RunUntil;

constexpr char kRefusal[] = "Output buffer too small for block";

// The device reads only when told to, so the kiosk's writes back up into the terminal's
// buffer and then into the channel's own.
using StallingDevice = corvent::testing::PtyPair;

// Failures past the box cap are reported on standard error only.
using corvent::testing::CapturedStderr;

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// One kiosk window, shown, against a device that reads only when told to and a home page on
// loopback. No polls, so every frame the device sees is accounted for.
class WindowFlood : public app::WindowFixture {
 protected:
  void SetUp() override {
    description_.timer1_interval_ms = 3600 * 1000;
    BuildAndShow();
    port_ = peer().IdHTTPServer1()->port();
  }

  // Waits until the home page has loaded, so the main thread is left to the test's requests.
  void Settle() {
    ASSERT_TRUE(RunUntil([&] {
      return app::ServiceStatusText(window_->Snapshot(), std::chrono::steady_clock::now())
                 .find("; home page loaded;") != std::string::npos;
    }));
  }

  // Whether every frame the kiosk queued on the line has reached the device.
  bool EveryFrameArrived() {
    device_.ReadAll();
    std::uint64_t frames = 0;
    for (const auto& [command, count] : peer().controller().metrics().frames_sent) frames += count;
    return device_.received().size() == 2 * frames;
  }

  // Sends `count` requests while the main loop does not run, so each one's task stays queued;
  // a client beyond them is then held, neither served nor dropped, until the main thread has
  // caught up, and answered then.
  void ExpectHeldUntilTheMainThreadCatchesUp(const std::string& request, std::size_t count) {
    const std::size_t lines_before = peer().ListBox1()->lines().size();
    std::size_t answered = 0;
    std::jthread([&] {
      for (std::size_t i = 0; i < count; ++i) answered += StatusOf(Exchange(port_, request)) == 200;
    }).join();
    ASSERT_EQ(answered, count);

    Client beyond(port_);
    ASSERT_TRUE(beyond.connected());
    ASSERT_TRUE(beyond.Send("GET /index.html HTTP/1.1\r\n\r\n"));
    const auto while_held = beyond.ReadToEnd(std::chrono::milliseconds(300));
    EXPECT_EQ(while_held.bytes, "");
    EXPECT_FALSE(while_held.ended) << "held in the backlog, neither served nor dropped";

    testing::Received late;
    std::jthread reader([&] { late = beyond.ReadToEnd(std::chrono::seconds(60)); });
    ASSERT_TRUE(RunUntil(
        [&] { return peer().ListBox1()->lines().size() >= lines_before + 4 * (count + 1); },
        std::chrono::seconds(60)));
    reader.join();
    EXPECT_TRUE(late.ended);
    EXPECT_EQ(StatusOf(late.bytes), 200);
  }

  StallingDevice& device_ = pty_;
  std::uint16_t port_ = 0;
};

// Requests answered faster than the main thread logs them: past the bound, new connections
// wait in the listen backlog instead of piling up in memory, and are served once it catches up.
TEST_F(WindowFlood, RequestsFarAheadOfTheMainThreadWaitInTheListenBacklog) {
  Settle();
  ExpectHeldUntilTheMainThreadCatchesUp("GET /index.html HTTP/1.1\r\n\r\n",
                                        command_server::kMaxRequestsAwaitingMainThread);
}

// Hundreds of room-card clients connecting at the same moment, far more than the listen backlog
// holds: each is answered, and each answer is exactly one frame on the line.
TEST_F(WindowFlood, BurstOfRoomCardConnectionsGivesOneFramePerAnswer) {
  constexpr std::size_t kClients = 300;
  auto& device = device_;
  std::vector<std::string> answers;
  std::atomic<bool> burst_done{false};
  std::jthread burst([&, port = port_] {
    answers = Burst(port, kClients, "GET /ROOMCARD HTTP/1.1\r\n\r\n", kBurstGap,
                    std::chrono::seconds(60));
    burst_done = true;
  });
  const auto frames_wanted = 2u * (1 + kClients);  // the start-up frame, then one per answer
  ASSERT_TRUE(RunUntil(
      [&] {
        device.ReadAll();
        return burst_done && device.received().size() >= frames_wanted;
      },
      std::chrono::seconds(90)))
      << device.received().size() / 2 << " frames";
  burst.join();
  // Every request's task has run, and nothing more is on its way to the device.
  RunUntil([&] {
    return peer().controller().metrics().room_card_requests == kClients && EveryFrameArrived();
  });

  std::size_t answered = 0;
  for (const auto& got : answers) {
    if (StatusOf(got) == 200 && IsWholeResponse(got)) ++answered;
  }
  EXPECT_EQ(answered, kClients);
  const std::string frames = device.received();
  ASSERT_EQ(frames.size(), 2 * (1 + answered)) << "one frame per answer";
  EXPECT_EQ(frames.substr(0, 2), "\x01\x40");
  for (std::size_t i = 2; i < frames.size(); i += 2) {
    ASSERT_EQ(frames.substr(i, 2), "\x01\x42") << "at byte " << i;
  }
}

// Long requests are held by the bytes of their log lines, well before their number reaches the
// bound on requests.
TEST_F(WindowFlood, LongRequestsAheadOfTheMainThreadAreHeldByTheirBytes) {
  Settle();

  const std::string body(8192, 'a');
  const std::string post =
      "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded"
      "\r\nContent-Length: 8192\r\n\r\n" +
      body;
  std::size_t task_bytes = 0;
  for (const std::string& line :
       {std::string("RawHTTPCommand: POST /x HTTP/1.1"), "UnparsedParams: " + body,
        std::string("Command: POST,  Document: /x,  RemoteIP: 127.0.0.1"),
        "Params: p0: " + body + ","})
    task_bytes += kiosk::BoundedLogLine(line).size();
  const std::size_t held_after =
      (command_server::kMaxLogBytesAwaitingMainThread + task_bytes - 1) / task_bytes;
  ASSERT_LT(held_after, command_server::kMaxRequestsAwaitingMainThread);

  ExpectHeldUntilTheMainThreadCatchesUp(post, held_after);
}

// Long form posts, as any client of the port can send: the log keeps only the start of each
// line, so hundreds of them leave the kiosk's memory where it was, and a room card asked for
// right after them still goes out at once.
TEST_F(WindowFlood, LongPostsLeaveMemoryFlatAndARoomCardRightAfterGoesOut) {
  const std::uint16_t port = port_;
  const app::HeapTrim heap_trim;  // as the kiosk runs
  Settle();
  const std::size_t lines_before = peer().ListBox1()->lines().size();
  const long start_kib = static_cast<long>(ResidentKiB());

  const std::string body(command_server::kMaxBodyBytes, 'a');
  const std::string post =
      "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded"
      "\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kClients = 4;
  constexpr int kEach = 75;
  std::atomic<int> answered{0};
  std::atomic<int> clients_done{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (StatusOf(Exchange(port, post)) == 200) ++answered;
      }
      ++clients_done;
    });
  }
  ASSERT_TRUE(RunUntil([&] { return clients_done == kClients; }, std::chrono::seconds(120)));
  clients.clear();
  EXPECT_EQ(answered, kClients * kEach);

  device_.ReadAll();
  const std::size_t frames_before = device_.received().size();
  ASSERT_EQ(StatusOf(Exchange(port, "GET /ROOMCARD HTTP/1.1\r\n\r\n")), 200);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil(
      [&] {
        device_.ReadAll();
        return device_.received().size() >= frames_before + 2;
      },
      std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

  EXPECT_EQ(device_.received().substr(frames_before), "\x01\x42");

  const auto& lines = peer().ListBox1()->lines();
  ASSERT_EQ(lines.size(), lines_before + 4 * (kClients * kEach + 1));
  const std::string params = "Params: p0: a" + std::string(kiosk::kMaxLogLineBytes - 13, 'a');
  EXPECT_EQ(lines.at(4), params + " [cut: 1048589 bytes in all]");

  // Within a generous bound: what the log keeps of 300 posts is about 5 MiB; the connection
  // threads' freed buffers go back at the heap trim's next look.
  constexpr long kBoundKiB = 64 * 1024;
  long now_kib = 0;
  EXPECT_TRUE(RunUntil(
      [&] {
        now_kib = static_cast<long>(ResidentKiB());
        return now_kib - start_kib <= kBoundKiB;
      },
      std::chrono::seconds(30)))
      << "resident memory grew by " << (now_kib - start_kib) / 1024 << " MiB";
}

TEST_F(WindowFlood, RoomCardsBeyondWhatTheDeviceTakesAreRefusedAndTheKioskStaysUsable) {
  auto& window = window_;
  auto& device = device_;
  const std::uint16_t port = port_;

  // Fill the terminal and then the channel through the kiosk's own path, until the channel
  // refuses; then let the device take a little, so a few of the flood's frames still fit.
  int prefilled = 0;
  std::string prefill_refusal;
  for (int i = 0; i < 100000 && prefill_refusal.empty(); ++i) {
    try {
      peer().SendDispenserCommand(dispenser::kRoomCardCommand);
      ++prefilled;
    } catch (const Failure& failure) {
      prefill_refusal = failure.what();
    }
  }
  ASSERT_EQ(prefill_refusal, kRefusal);
  const auto waiting_in_terminal = [&] {
    int bytes = 0;
    ::ioctl(device.master(), FIONREAD, &bytes);
    return bytes;
  };
  const int terminal_full = waiting_in_terminal();
  device.ReadUpTo(200);
  // The channel moves what it holds into the room made.
  ASSERT_TRUE(RunUntil([&] { return waiting_in_terminal() >= terminal_full; }));

  constexpr int kClients = 4;
  constexpr int kEach = 75;
  constexpr int kRequests = kClients * kEach;
  std::atomic<int> answered{0};
  std::atomic<int> clients_done{0};
  std::atomic<bool> cap_reached{false};
  std::string page_while_boxes_open;
  std::atomic<bool> page_done{false};
  std::atomic<bool> page_asked{false};
  int most_open = 0;
  std::size_t lines_when_capped = 0;
  std::vector<std::string> box_texts;
  bool window_insensitive_while_open = false;

  CapturedStderr captured("flood");
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const std::string got = Exchange(port, "GET /ROOMCARD HTTP/1.1\r\n\r\n");
        if (StatusOf(got) == 200 && IsWholeResponse(got)) ++answered;
      }
      ++clients_done;
    });
  }
  clients.emplace_back([&] {
    // Another client while the boxes are stacked up: the server still answers at once.
    if (WaitUntil([&] { return cap_reached.load(); }, std::chrono::seconds(60))) {
      page_asked = true;
      page_while_boxes_open = Exchange(port, "GET /index.html HTTP/1.1\r\n\r\n");
    }
    page_done = true;
  });

  // Runs inside whichever loop is current, the boxes' nested ones included. Once every
  // request has been logged, or when the time is up, it presses OK on every box.
  const auto lines_wanted = [&] { return 4u * (kRequests + (page_asked ? 1 : 0)); };
  const auto flood_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool dismissing = false;
  auto watcher = Glib::signal_timeout().connect(
      [&] {
        const int open = app::OpenBoxCount();
        most_open = std::max(most_open, open);
        for (const auto& box : app::OpenBoxes()) {
          if (box_texts.size() < 64) box_texts.push_back(box.second);
        }
        if (open == app::kMaxOpenBoxes && !cap_reached) {
          cap_reached = true;
          lines_when_capped = peer().ListBox1()->lines().size();
          window_insensitive_while_open = !window->get_sensitive();
        }
        dismissing = dismissing || std::chrono::steady_clock::now() > flood_deadline ||
                     (clients_done == kClients && page_done &&
                      peer().ListBox1()->lines().size() >= lines_wanted());
        if (dismissing && open > 0) app::DismissOpenBoxes();
        return true;
      },
      10);
  const bool logged = RunUntil(
      [&] {
        return peer().ListBox1()->lines().size() >= lines_wanted() && app::OpenBoxCount() == 0;
      },
      std::chrono::seconds(130));
  dismissing = true;
  RunUntil([&] { return app::OpenBoxCount() == 0; }, std::chrono::seconds(10));
  for (auto& t : clients) t.join();
  watcher.disconnect();
  const std::string errors = captured.Restore();

  ASSERT_TRUE(logged) << peer().ListBox1()->lines().size() << " of " << lines_wanted() << " lines";
  EXPECT_EQ(answered, kRequests) << "every room-card request is answered";
  EXPECT_EQ(StatusOf(page_while_boxes_open), 200);
  EXPECT_EQ(most_open, app::kMaxOpenBoxes) << "boxes stack up to the cap and no further";
  ASSERT_FALSE(box_texts.empty());
  for (const auto& text : box_texts) EXPECT_EQ(text, std::string(kRefusal) + ".");
  EXPECT_TRUE(window_insensitive_while_open);
  EXPECT_GT(peer().ListBox1()->lines().size(), lines_when_capped)
      << "requests are still logged while the boxes are open";
  EXPECT_TRUE(window->get_sensitive()) << "usable again once the boxes are closed";
  const std::size_t refused = CountOf(errors, kRefusal);
  EXPECT_GT(refused, static_cast<std::size_t>(app::kMaxOpenBoxes));
  EXPECT_LE(refused, static_cast<std::size_t>(kRequests));

  // The device reads again: everything that was taken arrives, as whole frames in order.
  std::size_t before = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        device.ReadAll();
        const bool settled = device.received().size() == before;
        before = device.received().size();
        return settled && before >= 2u * (1 + prefilled);
      },
      std::chrono::seconds(20)));
  RunUntil([&] { return EveryFrameArrived(); });
  const std::string frames = device.received();
  ASSERT_EQ(frames.size() % 2, 0u) << "a frame was cut";
  EXPECT_EQ(frames.substr(0, 2), "\x01\x40") << "the start-up frame leads";
  for (std::size_t i = 2; i < frames.size(); i += 2) {
    ASSERT_EQ(frames.substr(i, 2), "\x01\x42") << "at byte " << i;
  }
  EXPECT_EQ(frames.size() / 2, 1 + prefilled + (kRequests - refused))
      << "every frame taken arrived, and no refused one";

  // Frames flow again, with no new box.
  const auto got = Exchange(port, "GET /ROOMCARD HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_TRUE(RunUntil([&] {
    device.ReadAll();
    return device.received().size() == frames.size() + 2;
  }));
  EXPECT_EQ(device.received().substr(frames.size()), "\x01\x42");
  EXPECT_EQ(app::OpenBoxCount(), 0);
}

}  // namespace
}  // namespace corvent::load
