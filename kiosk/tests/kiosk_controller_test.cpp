// The kiosk's wiring with a fake view and fake channels: which frame goes where, when, and what
// reaches the log.
#include "kiosk/kiosk_controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "kiosk/log_line.h"

namespace corvent::kiosk {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FakeChannel final : public dispenser::DispenserChannel {
 public:
  bool Open() const override { return open; }
  bool WritesWork() const override { return open && !dead; }
  void SetOpen(bool value) override { open = value; }
  void PutBytes(std::span<const std::uint8_t> block) override {
    if (refuse) throw Failure("EFake", "Failed to put entire block");
    sent.insert(sent.end(), block.begin(), block.end());
  }
  // Holds what each block's fate is until the test says, when `hold` is set.
  void PutBytesThen(std::span<const std::uint8_t> block, BlockDone done) override {
    PutBytes(block);
    if (hold)
      waiting.push_back(std::move(done));
    else
      done(std::nullopt);
  }
  std::uint8_t GetByte() override {
    if (received.empty()) throw Failure("EFake", "Buffer is empty");
    const std::uint8_t byte = received.front();
    received.pop_front();
    return byte;
  }

  bool open = true;
  bool dead = false;  // open, but its writes fail
  bool refuse = false;
  bool hold = false;
  std::vector<BlockDone> waiting;
  Bytes sent;
  std::deque<std::uint8_t> received;
};

class FakeView final : public KioskView {
 public:
  void AddLogLine(const std::string& text) override {
    if (refuse_lines) throw Failure("EOutOfResources", "Unable to insert a line");
    lines.push_back(text);
  }
  void Navigate(const std::string& url) override { navigations.push_back(url); }
  void ShowFailure(std::exception_ptr failure) override {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  }
  int ChannelChoice() const override { return channel_choice; }

  int channel_choice = 0;
  bool refuse_lines = false;
  std::vector<std::string> lines, navigations, failures;
};

struct Kiosk {
  explicit Kiosk(int channel_choice = 0) { view.channel_choice = channel_choice; }

  FakeView view;
  FakeChannel serial, tcp;
  KioskController controller{view, &serial, &tcp, "http://resv-server:9922/home"};
  std::vector<KioskController::Task> posted;
  std::vector<std::size_t> posted_bytes;
  KioskController::Poster post = [this](KioskController::Task task, std::size_t bytes) {
    posted.push_back(std::move(task));
    posted_bytes.push_back(bytes);
  };

  void RunPosted() {
    auto tasks = std::move(posted);
    posted.clear();
    for (auto& task : tasks) task();
  }
};

TEST(KioskController, FramesAtStartOnTheTimerAndForARoomCard) {
  Kiosk kiosk;
  kiosk.controller.Start();
  kiosk.controller.PollTick();
  kiosk.controller.RoomCard();
  EXPECT_EQ(kiosk.serial.sent, (Bytes{0x01, 0x40, 0x01, 0x37, 0x01, 0x42}));
  EXPECT_TRUE(kiosk.tcp.sent.empty());
  EXPECT_EQ(kiosk.controller.activity().room_cards_sent, 1u);
  EXPECT_TRUE(kiosk.view.failures.empty());
}

TEST(KioskController, ChannelChoiceIsTakenAtEachCall) {
  Kiosk kiosk;
  for (int choice : {1, -1}) {
    kiosk.view.channel_choice = choice;
    EXPECT_NO_THROW(kiosk.controller.SendCommand(0x42)) << choice;
  }
  EXPECT_EQ(kiosk.tcp.sent, (Bytes{0x01, 0x42})) << "item 1 is the TCP channel";
  kiosk.view.channel_choice = 0;
  kiosk.controller.SendCommand(0x42);
  EXPECT_EQ(kiosk.serial.sent, (Bytes{0x01, 0x42}));
  EXPECT_EQ(kiosk.controller.activity().room_cards_sent, 2u) << "none counted with no channel";
}

TEST(KioskController, ClosedChannelDropsFramesAndAFailingOneShowsItsFailure) {
  Kiosk kiosk;
  kiosk.serial.open = false;
  kiosk.controller.RoomCard();
  EXPECT_TRUE(kiosk.serial.sent.empty());
  EXPECT_TRUE(kiosk.view.failures.empty()) << "dropped without a word";
  EXPECT_EQ(kiosk.controller.activity().room_cards_sent, 0u);

  kiosk.serial.open = true;
  kiosk.serial.refuse = true;
  kiosk.controller.PollTick();
  EXPECT_EQ(kiosk.view.failures, (std::vector<std::string>{"Failed to put entire block"}));
}

// A room card counts as sent only once its frame has reached the line; one that did not is
// counted apart, with why.
TEST(KioskController, RoomCardsCountWhenTheirFrameReachesTheLine) {
  Kiosk kiosk;
  const auto& activity = kiosk.controller.activity();
  kiosk.serial.hold = true;
  kiosk.controller.RoomCard();
  kiosk.controller.RoomCard();
  kiosk.controller.PollTick();
  ASSERT_EQ(kiosk.serial.waiting.size(), 2u) << "only room cards ask what became of them";
  EXPECT_EQ(activity.room_cards_sent, 0u) << "queued is not sent";
  kiosk.serial.waiting[0](std::nullopt);
  kiosk.serial.waiting[1](std::string("the line failed: Input/output error"));
  EXPECT_EQ(activity.room_cards_sent, 1u);
  EXPECT_EQ(activity.room_cards_not_sent, 1u);
  EXPECT_EQ(activity.last_not_sent_because, "the line failed: Input/output error");

  const struct {
    int choice;
    bool open, refuse;
    const char* because;
  } refusals[] = {
      {-1, true, false, "no channel is chosen"},
      {0, false, false, "the line is not open"},
      {0, true, true, "Failed to put entire block"},
  };
  std::uint64_t not_sent = activity.room_cards_not_sent;
  for (const auto& r : refusals) {
    kiosk.view.channel_choice = r.choice;
    kiosk.serial.open = r.open;
    kiosk.serial.refuse = r.refuse;
    kiosk.controller.RoomCard();
    EXPECT_EQ(activity.room_cards_not_sent, ++not_sent) << r.because;
    EXPECT_EQ(activity.last_not_sent_because, r.because);
  }
  EXPECT_EQ(activity.room_cards_sent, 1u);

  // A frame's fate heard after the controller is gone is ignored.
  auto late = std::make_unique<Kiosk>();
  late->serial.hold = true;
  late->controller.RoomCard();
  auto done = std::move(late->serial.waiting[0]);
  late.reset();
  done(std::nullopt);
}

TEST(KioskController, HomeGoesToTheHomeAddress) {
  Kiosk kiosk;
  kiosk.controller.GoHome();
  kiosk.controller.GoHome();
  EXPECT_EQ(kiosk.view.navigations, (std::vector<std::string>{"http://resv-server:9922/home",
                                                              "http://resv-server:9922/home"}));
}

// The start-up trips home, as the window reports its showing ('s'), its activation while its
// own load is under way ('a') or after it ended ('A'); each "yes" the window turns into a click
// of HOME.
TEST(KioskController, GoesHomeWhenShownAndAtTheFirstActivationButNotTwiceForOneLoad) {
  const struct {
    const char* events;
    std::size_t navigations;
  } cases[] = {
      {"", 0},     {"s", 1},   // a seat with no keyboard: never activated
      {"sa", 1},               // activated while the showing's page loads: one load is enough
      {"sA", 2},               // activated later: the activation's own trip
      {"ssAA", 2},             // each only the first time
      {"saA", 1},  {"As", 1},  // activated before being shown (no compositor does this): once
  };
  for (const auto& c : cases) {
    Kiosk kiosk;
    for (const char* e = c.events; *e; ++e) {
      const bool home = *e == 's' ? kiosk.controller.HomeWhenShown()
                                  : kiosk.controller.HomeWhenActivated(*e == 'a');
      if (home) kiosk.controller.GoHome();
    }
    EXPECT_EQ(kiosk.view.navigations.size(), c.navigations) << c.events;
  }
}

TEST(KioskController, DeviceBytesBecomeLogLinesAndATcpBatchEndingIn23AsksAgain) {
  const struct {
    bool tcp;
    Bytes bytes;
    std::vector<std::string> lines;
    Bytes frames;
  } cases[] = {
      {false, {0x06, 0x15, 0x40}, {"06", "15", "40"}, {}},
      {false, {0x23}, {"23"}, {}},  // the serial link has no such rule
      {true, {0x06, 0x23}, {"06", "23"}, {0x01, 0x42}},
      {true, {0x23, 0x06}, {"23", "06"}, {}},
  };
  for (const auto& c : cases) {
    Kiosk kiosk(c.tcp ? 1 : 0);
    FakeChannel& channel = c.tcp ? kiosk.tcp : kiosk.serial;
    channel.received.assign(c.bytes.begin(), c.bytes.end());
    EXPECT_FALSE(kiosk.controller.activity().last_answer);
    if (c.tcp) {
      kiosk.controller.TcpData(channel, static_cast<std::uint16_t>(c.bytes.size()));
    } else {
      kiosk.controller.SerialData(channel, static_cast<std::uint16_t>(c.bytes.size()));
    }
    EXPECT_EQ(kiosk.view.lines, c.lines);
    EXPECT_EQ(channel.sent, c.frames);
    EXPECT_TRUE(kiosk.controller.activity().last_answer);
  }
}

TEST(KioskController, RequestLinesAndRoomCardAreHandedOverTogether) {
  Kiosk kiosk;
  command_server::RequestInfo request;
  request.raw_http_command = "GET /ROOMCARD?a=1 HTTP/1.1";
  request.command = "GET";
  request.document = "/ROOMCARD";
  request.unparsed_params = "a=1";
  request.remote_ip = "127.0.0.1";
  request.params = {"a=1"};
  command_server::ResponseInfo response;
  kiosk.controller.CommandGet(kiosk.post, request, response);
  EXPECT_EQ(response.response_no, 200);
  EXPECT_TRUE(kiosk.view.lines.empty()) << "nothing runs on the connection's thread";
  EXPECT_TRUE(kiosk.serial.sent.empty());
  ASSERT_EQ(kiosk.posted.size(), 1u) << "one task per request";
  kiosk.RunPosted();
  EXPECT_EQ(kiosk.view.lines,
            (std::vector<std::string>{
                "RawHTTPCommand: GET /ROOMCARD?a=1 HTTP/1.1", "UnparsedParams: a=1",
                "Command: GET,  Document: /ROOMCARD,  RemoteIP: 127.0.0.1", "Params: p0: a=1,"}));
  EXPECT_EQ(kiosk.serial.sent, (Bytes{0x01, 0x42}));

  // Another route logs without a frame; a log that fails shows the failure.
  request.document = "/other";
  kiosk.controller.CommandGet(kiosk.post, request, response);
  kiosk.view.refuse_lines = true;
  kiosk.RunPosted();
  EXPECT_EQ(kiosk.serial.sent, (Bytes{0x01, 0x42}));
  EXPECT_EQ(kiosk.view.failures, (std::vector<std::string>{"Unable to insert a line"}));

  // Work handed over after the window has begun to go away is dropped.
  kiosk.view.refuse_lines = false;
  request.document = "/ROOMCARD";
  kiosk.controller.CommandGet(kiosk.post, request, response);
  kiosk.controller.Stop();
  kiosk.RunPosted();
  EXPECT_EQ(kiosk.view.lines.size(), 4u);
  EXPECT_EQ(kiosk.serial.sent.size(), 2u);
}

TEST(KioskController, CountsFramesBytesRequestsAndLogLines) {
  Kiosk kiosk;
  kiosk.controller.Start();
  kiosk.controller.PollTick();
  kiosk.controller.RoomCard();
  kiosk.serial.dead = true;  // an adapter pulled out: the line swallows the frame
  kiosk.controller.PollTick();
  kiosk.serial.dead = false;
  kiosk.serial.open = false;
  kiosk.controller.RoomCard();
  kiosk.serial.open = true;
  kiosk.serial.refuse = true;
  kiosk.controller.PollTick();
  kiosk.serial.refuse = false;
  kiosk.view.channel_choice = 1;
  kiosk.tcp.open = false;  // the TCP link is never opened
  kiosk.controller.PollTick();

  kiosk.serial.received = {0x06, 0x15};
  kiosk.controller.SerialData(kiosk.serial, 2);
  kiosk.serial.received = {0x06};
  kiosk.controller.SerialData(kiosk.serial, 2);  // more than there is: one taken, then a failure

  command_server::RequestInfo request;
  command_server::ResponseInfo response;
  for (const char* document : {"/ROOMCARD", "//roomcard", "/index.html", "/x"}) {
    request.document = document;
    kiosk.controller.CommandGet(kiosk.post, request, response);
  }
  kiosk.RunPosted();

  const KioskMetrics& m = kiosk.controller.metrics();
  EXPECT_EQ(m.frames_sent, (std::map<std::uint8_t, std::uint64_t>{{0x40, 1}, {0x37, 1}, {0x42, 1}}))
      << "the two room cards asked for on the TCP choice were dropped";
  EXPECT_EQ(m.frames_dropped, 6u);
  EXPECT_EQ(m.bytes_received, 3u);
  ASSERT_TRUE(m.last_byte_time_seconds);
  EXPECT_GT(*m.last_byte_time_seconds, 1.7e9);
  EXPECT_EQ(m.room_card_requests, 2u);
  EXPECT_EQ(m.http_requests, (std::array<std::uint64_t, 4>{1, 2, 0, 1}));
  EXPECT_EQ(m.log_lines, 3u + 4 * 4);
  EXPECT_EQ(kiosk.view.lines.size(), m.log_lines);
}

// A megabyte of form body reaches the queue already cut, and the queue is told what it holds.
TEST(KioskController, LongRequestLinesAreCutBeforeTheyAreHandedOver) {
  Kiosk kiosk;
  const std::string body(1024 * 1024, 'a');
  command_server::RequestInfo request;
  request.raw_http_command = "POST /ROOMCARD HTTP/1.1";
  request.command = "POST";
  request.document = "/ROOMCARD";
  request.unparsed_params = body;
  request.remote_ip = "127.0.0.1";
  request.params = {body};
  command_server::ResponseInfo response;
  kiosk.controller.CommandGet(kiosk.post, request, response);
  ASSERT_EQ(kiosk.posted_bytes.size(), 1u);
  kiosk.RunPosted();
  ASSERT_EQ(kiosk.view.lines.size(), 4u);
  std::size_t bytes = 0;
  for (const std::string& line : kiosk.view.lines) bytes += line.size();
  EXPECT_EQ(kiosk.view.lines[1], BoundedLogLine("UnparsedParams: " + body));
  EXPECT_EQ(kiosk.view.lines[3], BoundedLogLine("Params: p0: " + body + ","));
  EXPECT_EQ(kiosk.posted_bytes[0], bytes);
  EXPECT_LT(bytes, 4 * (kMaxLogLineBytes + 64));
  EXPECT_EQ(kiosk.serial.sent, (Bytes{0x01, 0x42}));
}

}  // namespace
}  // namespace corvent::kiosk
