// The HTTP server under load and abuse, on loopback, with the kiosk's own routes behind it:
// stalled clients must not delay a room-card request or shutdown, hostile bytes get an answer
// or a close and never a crash, and nothing is left behind afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_server/http_server.h"
#include "command_server/limits.h"
#include "command_server/routes.h"
#include "tests/load/load_support.h"

namespace corvent::load {
namespace {

using command_server::HttpServer;
using command_server::RequestInfo;
using command_server::ResponseInfo;
using Clock = std::chrono::steady_clock;

constexpr int kStalledClients = 300;
constexpr auto kServerShutdownBound = 5000ms;
// Resident memory that one stalled connection may cost: its read buffer and the touched part
// of its stack, with room to spare; the sanitizers keep about a mebibyte of their own per
// thread.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kConnectionBudgetKiB = 2048;
#else
constexpr std::size_t kConnectionBudgetKiB = 128;
#endif

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class ServerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer runtime may start a helper thread with the first thread: let it, before
    // counting.
    std::thread([] {}).join();
    WaitUntil([] { return false; }, 100ms);
    base_threads_ = ThreadCount();
    base_descriptors_ = OpenDescriptorCount();
    server_ =
        std::make_unique<HttpServer>(0, [this](const RequestInfo& request, ResponseInfo& response) {
          const auto handled = command_server::HandleCommandGet(request, response);
          if (handled.room_card) ++room_cards_;
          ++handled_;
        });
    server_->Activate();
    port_ = server_->port();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_NO_THROW(server_->Deactivate());
    }
    server_.reset();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == base_threads_; }, 10s))
        << ThreadCount() << " threads left, " << base_threads_ << " before";
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == base_descriptors_; }, 10s));
  }

  // The connection threads of the server, beside the one that always waits to accept.
  std::size_t ConnectionThreads() const { return ThreadCount() - base_threads_ - 1; }

  // Connections that the server holds without their finishing a request: a third send nothing
  // (they wait on the accepting thread for their first bytes), a third half a header, a third a
  // body that trickles in (these two hold a thread each).
  struct Stalls {
    std::vector<Client> clients;
    std::vector<int> trickling;
    std::atomic<bool> stop{false};
    std::thread pacer;
    void StopPacer() {
      stop = true;
      if (pacer.joinable()) pacer.join();
    }
    ~Stalls() { StopPacer(); }
  };
  void Stall(Stalls& stalls, int count) {
    // Once accepted, each stall is two descriptors of this process: the client's and the
    // server's.
    const std::size_t descriptors_before = OpenDescriptorCount();
    const auto accepted = [&](int clients) {
      return static_cast<long>(OpenDescriptorCount() - descriptors_before) - clients;
    };
    for (int i = 0; i < count; ++i) {
      Client client(port_);
      ASSERT_TRUE(client.connected()) << "client " << i;
      if (i % 3 == 1) client.Send("GET /ROOMCARD HTTP/1.1\r\nHost: kiosk\r\nUser-Ag");
      if (i % 3 == 2) {
        client.Send("POST /ROOMCARD HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
        stalls.trickling.push_back(client.fd());
      }
      stalls.clients.push_back(std::move(client));
      // The listen backlog is 15: a faster burst would have the kernel drop handshakes and
      // the clients retry a second later, which would measure the backlog, not the server.
      if (i % 8 == 7) {
        ASSERT_TRUE(WaitUntil([&] { return accepted(i + 1) >= i + 1; }, 10s))
            << "accepted " << accepted(i + 1) << " of " << i + 1;
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return accepted(count) >= count; }, 10s))
        << "accepted " << accepted(count) << " of " << count;
    const std::size_t started = std::size_t(count - (count + 2) / 3);
    ASSERT_TRUE(WaitUntil([&] { return ConnectionThreads() >= started; }, 10s))
        << ConnectionThreads() << " threads for " << started << " started requests";
    stalls.pacer = std::thread([&stalls] {
      const auto end = Clock::now() + 20s;
      while (!stalls.stop && Clock::now() < end) {
        for (int fd : stalls.trickling) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(200ms);
      }
    });
  }

  std::size_t base_threads_ = 0;
  std::size_t base_descriptors_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> handled_{0};
  std::atomic<int> room_cards_{0};
};

TEST_F(ServerLoad, StalledClientsDoNotHoldUpARoomCardAndAreClosedWithinTheirLimit) {
  const std::size_t rss_before = ResidentKiB();
  Stalls stalls;
  Stall(stalls, kStalledClients);
  const std::size_t rss_stalled = ResidentKiB();

  const auto asked = Clock::now();
  const std::string answer = Exchange(port_, "GET /ROOMCARD HTTP/1.1\r\nHost: kiosk\r\n\r\n");
  const auto took = Since(asked);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_TRUE(IsWholeResponse(answer));
  EXPECT_EQ(room_cards_, 1);
  // The stalls hold their connections for the whole request time limit; the room card must
  // not wait for any of them.
  EXPECT_LT(took, command_server::kRequestTimeLimit / 4) << "room card took " << took.count();
  RecordProperty("room_card_ms_beside_stalls", static_cast<int>(took.count()));

  const std::size_t grown_kib = rss_stalled > rss_before ? rss_stalled - rss_before : 0;
  EXPECT_LT(grown_kib, kStalledClients * kConnectionBudgetKiB)
      << "resident memory grew by " << grown_kib << " KiB";
  RecordProperty("rss_growth_kib_for_stalls", static_cast<int>(grown_kib));

  // Every stall is closed unanswered once its time is up, and its thread is gone.
  const auto deadline = asked + command_server::kRequestTimeLimit + 10s;
  for (auto& client : stalls.clients) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto got = client.ReadToEnd(std::max(left, 1ms));
    ASSERT_TRUE(got.ended) << "a stalled connection outlived its time limit";
    EXPECT_EQ(got.bytes, "");
  }
  stalls.StopPacer();
  EXPECT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }, 10s));
  EXPECT_EQ(handled_, 1) << "no stall reached the handler";
}

TEST_F(ServerLoad, ShutdownBesideHundredsOfStalledClientsEndsWithinItsBound) {
  Stalls stalls;
  Stall(stalls, kStalledClients);
  const auto start = Clock::now();
  EXPECT_NO_THROW(server_->Deactivate());
  const auto took = Since(start);
  EXPECT_LT(took, kServerShutdownBound);
  RecordProperty("shutdown_ms_beside_stalls", static_cast<int>(took.count()));
  stalls.StopPacer();
  EXPECT_EQ(ThreadCount(), base_threads_) << "threads of the server remain";
  for (auto& client : stalls.clients) {
    const auto got = client.ReadToEnd(5s);
    EXPECT_EQ(got.bytes, "");
    EXPECT_TRUE(got.ended);
  }
  EXPECT_EQ(handled_, 0);
}

enum class Outcome { kAnswer, kClose };

struct HostileCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
};

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Garbage(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::vector<HostileCase> HostileCases() {
  using namespace std::string_literals;
  const std::string long_target(command_server::kMaxRequestLineBytes, 'A');
  return {
      {"Content-Length past 64 bits",
       "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Outcome::kClose},
      {"Content-Length past the body limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nx",
       Outcome::kClose},
      {"negative Content-Length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Outcome::kAnswer},
      {"Content-Length in hexadecimal", "GET / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
       Outcome::kAnswer},
      {"two different Content-Lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Outcome::kClose},
      {"Content-Length longer than the body sent",
       "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", Outcome::kClose},
      {"body at the limit",
       "POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'),
       Outcome::kAnswer},
      {"body until close over the limit", "POST /x HTTP/1.1\r\n\r\n" + std::string(1048577, 'b'),
       Outcome::kClose},
      {"101 header lines", "GET / HTTP/1.1\r\n" + Repeat("X-A: b\r\n", 101) + "\r\n",
       Outcome::kClose},
      {"100 header lines", "GET / HTTP/1.1\r\n" + Repeat("X-A: b\r\n", 100) + "\r\n",
       Outcome::kAnswer},
      {"header line over its limit", "GET / HTTP/1.1\r\nX: " + std::string(8190, 'v') + "\r\n\r\n",
       Outcome::kClose},
      {"request line at its limit", "GET /" + long_target.substr(14) + " HTTP/1.1\r\n\r\n",
       Outcome::kAnswer},
      {"request line over its limit", "GET /" + long_target + " HTTP/1.1\r\n\r\n", Outcome::kClose},
      {"binary garbage", Garbage(4096, 1), Outcome::kClose},
      {"garbage after a good request line", "GET / HTTP/1.1\r\n" + Garbage(512, 2),
       Outcome::kClose},
      {"NUL in the method", "GE\0T /ROOMCARD HTTP/1.1\r\n\r\n"s, Outcome::kClose},
      {"NUL in the target", "GET /ROOM\0CARD HTTP/1.1\r\n\r\n"s, Outcome::kAnswer},
      {"NUL escaped in the target", "GET /ROOM%00CARD HTTP/1.1\r\n\r\n", Outcome::kAnswer},
      {"NUL in the version", "GET /ROOMCARD HTTP/1.\0\r\n\r\n"s, Outcome::kAnswer},
      {"NUL in a header name", "GET / HTTP/1.1\r\nHo\0st: kiosk\r\n\r\n"s, Outcome::kAnswer},
      {"NUL in a header value", "GET / HTTP/1.1\r\nHost: ki\0sk\r\n\r\n"s, Outcome::kAnswer},
      {"NUL in Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1\0\r\n\r\nab"s,
       Outcome::kAnswer},
      {"NUL in the body", "POST /x?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\n\0\0\0"s,
       Outcome::kAnswer},
      {"NUL as the whole request", std::string(64, '\0'), Outcome::kClose},
      {"bare CR line ends", "GET / HTTP/1.1\rHost: kiosk\r\r", Outcome::kClose},
      {"bare CR inside a header line", "GET / HTTP/1.1\r\nHost: ki\rsk\r\n\r\n", Outcome::kClose},
      {"bare LF line ends", "GET /ROOMCARD HTTP/1.1\nHost: kiosk\n\n", Outcome::kAnswer},
      {"mixed line ends", "GET / HTTP/1.1\nHost: kiosk\r\n\n", Outcome::kAnswer},
      {"folded header line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Outcome::kClose},
      {"no request line at all", "\r\n\r\n", Outcome::kClose},
      {"other method", "DELETE /ROOMCARD HTTP/1.1\r\n\r\n", Outcome::kClose},
      {"nothing", "", Outcome::kClose},
  };
}

TEST_F(ServerLoad, HostileRequestsGetAnAnswerOrACloseAndLeaveNothingBehind) {
  const auto cases = HostileCases();
  std::size_t rss_after_first_round = 0;
  int answered = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      const std::string got = Exchange(port_, c.bytes);
      if (c.outcome == Outcome::kAnswer) {
        ++answered;
        EXPECT_EQ(StatusOf(got), 200) << c.name;
        EXPECT_TRUE(IsWholeResponse(got)) << c.name;
      } else {
        EXPECT_EQ(got, "") << c.name;
      }
    }
    if (round == 0) rss_after_first_round = ResidentKiB();
  }
  EXPECT_EQ(handled_, answered) << "only answered requests reach the handler";
  // Bare LF line ends, a NUL in the version and an escaped NUL (dropped by decoding) still
  // name the room card.
  EXPECT_EQ(room_cards_, 3 * 3);
  EXPECT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }, 10s));
  // Rounds after the first reuse what the first one grew to.
  const std::size_t rss = ResidentKiB();
  const std::size_t grown = rss > rss_after_first_round ? rss - rss_after_first_round : 0;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine holds freed blocks back, so resident memory follows what was
  // allocated rather than what is kept; LeakSanitizer checks what is kept in that build.
  (void)grown;
#else
  EXPECT_LT(grown, 16u * 1024) << "resident memory grew by " << grown << " KiB";
#endif
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /index.html HTTP/1.1\r\n\r\n")), 200);
}

// Streams that never end on their own: the server closes once a limit is passed, without an
// answer and without reading more than the limit and its drain allowance.
TEST_F(ServerLoad, EndlessStreamsAreCutOffAtTheirLimit) {
  struct Stream {
    const char* name;
    std::string head;
    std::string piece;
  };
  const std::vector<Stream> streams = {
      {"endless request line", "GET /", std::string(1024, 'a')},
      {"endless header lines", "GET / HTTP/1.1\r\n", "X-Again: and again\r\n"},
      {"endless header line", "GET / HTTP/1.1\r\nX: ", std::string(1024, 'v')},
      {"endless body", "POST /x HTTP/1.1\r\n\r\n", std::string(16384, 'b')},
  };
  constexpr std::size_t kGiveUpBytes = 64u * 1024 * 1024;
  for (const auto& s : streams) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    std::size_t sent = 0;
    bool refused = !client.Send(s.head);
    const auto start = Clock::now();
    while (!refused && sent < kGiveUpBytes && Since(start) < 20s) {
      refused = !client.Send(s.piece);
      sent += s.piece.size();
    }
    EXPECT_TRUE(refused) << s.name << ": the server took " << sent << " bytes";
    const auto got = client.ReadToEnd(5s);
    EXPECT_EQ(got.bytes, "") << s.name;
    EXPECT_TRUE(got.ended) << s.name;
  }
  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }, 10s));
}

// A request cut off after every one of its bytes is either complete and answered, or closed
// unanswered; it never reaches the handler half read.
TEST_F(ServerLoad, RequestsCutOffAtEveryByte) {
  struct Whole {
    std::string bytes;
    std::size_t first_answered;  // the shortest prefix that is a whole request
  };
  const std::string get = "GET /ROOMCARD?a=1 HTTP/1.1\r\nHost: kiosk\r\n\r\n";
  const std::string post =
      "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=1&b=2";
  const std::string post_until_close = "POST /x HTTP/1.0\nHost: kiosk\n\nbody";
  const std::vector<Whole> requests = {
      {get, get.size()},
      {post, post.size()},
      {post_until_close, post_until_close.find("\n\n") + 2},
  };
  int answered = 0;
  for (const auto& request : requests) {
    for (std::size_t cut = 0; cut <= request.bytes.size(); ++cut) {
      const std::string got = Exchange(port_, std::string_view(request.bytes).substr(0, cut));
      if (cut >= request.first_answered) {
        ++answered;
        EXPECT_EQ(StatusOf(got), 200) << "cut at " << cut << " of " << request.bytes;
        EXPECT_TRUE(IsWholeResponse(got));
      } else {
        EXPECT_EQ(got, "") << "cut at " << cut << " of " << request.bytes;
      }
    }
  }
  EXPECT_EQ(handled_, answered);
  EXPECT_EQ(room_cards_, 1);
}

// Many room-card requests from several clients at once: every one is answered whole and
// reaches the handler once.
TEST_F(ServerLoad, FloodOfRoomCardRequestsIsAnsweredInFull) {
  constexpr int kClients = 8;
  constexpr int kEach = 250;
  std::atomic<int> whole{0};
  std::mutex mutex;
  std::vector<std::string> odd;
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach && Since(start) < 120s; ++i) {
        const std::string got = Exchange(
            port_, c % 2 ? "GET /ROOMCARD HTTP/1.1\r\n\r\n" : "GET //roomcard HTTP/1.1\r\n\r\n");
        if (StatusOf(got) == 200 && IsWholeResponse(got)) {
          ++whole;
        } else {
          std::lock_guard lock(mutex);
          odd.push_back(got);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  RecordProperty("flood_ms", static_cast<int>(Since(start).count()));
  EXPECT_EQ(whole, kClients * kEach);
  EXPECT_TRUE(odd.empty()) << odd.size() << " odd answers, first: " << (odd.empty() ? "" : odd[0]);
  EXPECT_EQ(room_cards_, kClients * kEach);
  EXPECT_EQ(handled_, kClients * kEach);
}

// Hundreds of clients connecting at the same moment, far more than the listen backlog holds:
// every one is answered whole, and every answer is one room card.
TEST_F(ServerLoad, BurstOfRoomCardConnectionsIsAnsweredInFull) {
  constexpr std::size_t kClients = 400;
  const auto start = Clock::now();
  const auto answers = Burst(port_, kClients, "GET /ROOMCARD HTTP/1.1\r\n\r\n", kBurstGap, 60s);
  RecordProperty("burst_ms", static_cast<int>(Since(start).count()));
  const auto whole = std::count_if(answers.begin(), answers.end(), [](const std::string& got) {
    return StatusOf(got) == 200 && IsWholeResponse(got);
  });
  EXPECT_EQ(whole, static_cast<long>(kClients));
  EXPECT_EQ(room_cards_, static_cast<int>(kClients));
  EXPECT_EQ(handled_, static_cast<int>(kClients));
}

// A connection's thread goes on to serve the next connection rather than ending, while every
// connection still has a thread of its own from its first bytes on; threads left waiting end on
// their own.
TEST_F(ServerLoad, ThreadsServeOneConnectionAfterAnotherAndEndWhenNotNeeded) {
  server_.reset();
  std::mutex mutex;
  std::vector<pid_t> serving_threads;
  HttpServer server(0, [&](const RequestInfo& request, ResponseInfo& response) {
    command_server::HandleCommandGet(request, response);
    std::lock_guard lock(mutex);
    serving_threads.push_back(::gettid());
  });
  server.Activate();
  port_ = server.port();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(StatusOf(Exchange(server.port(), "GET /index.html HTTP/1.1\r\n\r\n")), 200);
  }
  std::sort(serving_threads.begin(), serving_threads.end());
  const auto distinct =
      std::unique(serving_threads.begin(), serving_threads.end()) - serving_threads.begin();
  EXPECT_LE(distinct, 10) << "threads for 100 connections one after another";

  // Stalled requests each hold a thread; a request beside them still gets one at once.
  Stalls stalls;
  Stall(stalls, 20);
  EXPECT_EQ(StatusOf(Exchange(server.port(), "GET /ROOMCARD HTTP/1.1\r\n\r\n")), 200);
  stalls.StopPacer();
  stalls.clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return ConnectionThreads() == 0; }, 10s));
  EXPECT_NO_THROW(server.Deactivate());
}

}  // namespace
}  // namespace corvent::load
