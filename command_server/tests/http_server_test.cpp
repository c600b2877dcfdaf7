#include "command_server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_server/connection.h"
#include "command_server/listener.h"
#include "command_server/pages.h"
#include "command_server/routes.h"
#include "common/failure.h"
#include "tests/support/loopback_client.h"
#include "tests/support/process_output.h"

namespace corvent::command_server {
namespace {

using testing::Exchange;
using testing::LoopbackClient;
using testing::Received;
using Lines = std::array<std::string, 4>;

const std::string kEmptyResponse =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Server: Corvent/1.0\r\n"
    "\r\n";
const std::string kTablePageHeader =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 827\r\n"
    "Server: Corvent/1.0\r\n"
    "Set-Cookie: IDHTTPSESSIONID=\r\n"
    "\r\n";
const std::string kTestPageHeader =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 61\r\n"
    "Server: Corvent/1.0\r\n"
    "Set-Cookie: IDHTTPSESSIONID=\r\n"
    "\r\n";

// Stands in for the window's handler: the handled requests are recorded instead of queued.
class Recorder {
 public:
  void Add(const HandledRequest& handled) {
    std::lock_guard lock(mutex_);
    handled_.push_back(handled);
  }
  std::vector<HandledRequest> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(handled_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<HandledRequest> handled_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Activate(); }
  std::uint16_t port() const { return server_.port(); }

  Recorder recorder_;
  HttpServer server_{0, [this](const RequestInfo& request, ResponseInfo& response) {
                       recorder_.Add(HandleCommandGet(request, response));
                     }};
};

struct ResponseCase {
  const char* comment;
  std::string request;
  bool half_close;
  std::string response;  // empty: the connection is closed without one
};

TEST_F(HttpServerTest, AnswersWithTheExactBytes) {
  const std::string table_page = kTablePageHeader + std::string(TablePage);
  const ResponseCase cases[] = {
      {"table page", "GET /CleanScreen.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
       table_page},
      {"table page, query ignored", "GET /CleanScreen.html?x=1 HTTP/1.1\r\n\r\n", false,
       table_page},
      {"table page, LF line ends", "GET /CleanScreen.html HTTP/1.0\n\n", false, table_page},
      {"table page by form POST",
       "POST /CleanScreen.html HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=1",
       false, table_page},
      {"table page, HEAD", "HEAD /CleanScreen.html HTTP/1.1\r\n\r\n", false, kTablePageHeader},
      {"table page with unread input after the request",
       "GET /CleanScreen.html HTTP/1.1\r\n\r\n" + std::string(32 * 1024, 'x'), false, table_page},
      {"room card", "GET /ROOMCARD HTTP/1.1\r\n\r\n", false, kEmptyResponse},
      {"room card, any case", "GET //roomCard HTTP/1.1\r\n\r\n", false, kEmptyResponse},
      {"room card, HEAD", "HEAD /ROOMCARD HTTP/1.1\r\n\r\n", false, kEmptyResponse},
      {"room card, method in lower case", "get /ROOMCARD HTTP/1.1\r\n\r\n", false, kEmptyResponse},
      {"one space only", "GET /ROOMCARD\r\n\r\n", false, kEmptyResponse},
      {"unknown document", "GET /nothing/here HTTP/1.1\r\n\r\n", false, kEmptyResponse},
      {"POST with a length", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", false,
       kEmptyResponse},
      {"POST without a length", "POST /x HTTP/1.1\r\n\r\na=1", true, kEmptyResponse},
      {"PUT", "PUT /ROOMCARD HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", false, ""},
      {"DELETE", "DELETE /ROOMCARD HTTP/1.1\r\n\r\n", false, ""},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", false, ""},
      {"unknown method", "BREW /ROOMCARD HTTP/1.1\r\n\r\n", false, ""},
      {"no space in the request line", "GET\r\n\r\n", false, ""},
      {"bare CR", "GET /ROOM\rCARD HTTP/1.1\r\n\r\n", false, ""},
      {"malformed header", "GET /ROOMCARD HTTP/1.1\r\nno colon\r\n\r\n", false, ""},
      {"POST, length not a number", "POST /ROOMCARD HTTP/1.1\r\nContent-Length: 1x\r\n\r\n1", true,
       kEmptyResponse},
      {"GET, negative length", "GET /ROOMCARD HTTP/1.1\r\nContent-Length: -5\r\n\r\n", false,
       kEmptyResponse},
      {"length over the body limit", "POST /ROOMCARD HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       true, ""},
      {"two different lengths",
       "POST /ROOMCARD HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, ""},
      {"closed inside the headers", "GET /ROOMCARD HTTP/1.1\r\nHost: h\r\n", true, ""},
      {"closed inside the body", "POST /ROOMCARD HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const Received received = Exchange(port(), c.request, c.half_close);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, c.response);
    EXPECT_EQ(recorder_.Take().size(), c.response.empty() ? 0u : 1u);
  }
}

TEST_F(HttpServerTest, TestPageGivesTheSameHeaderForGetAndHead) {
  const std::regex date_time(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
  for (const char* target : {"/index.html", "/index.html?x=1"}) {
    SCOPED_TRACE(target);
    const Received got = Exchange(port(), "GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(got.bytes.substr(0, kTestPageHeader.size()), kTestPageHeader);
    const std::string body = got.bytes.substr(kTestPageHeader.size());
    EXPECT_EQ(body.substr(0, TestPagePrefix.size()), TestPagePrefix);
    EXPECT_TRUE(std::regex_match(body.substr(TestPagePrefix.size()), date_time)) << body;

    EXPECT_EQ(Exchange(port(), "HEAD " + std::string(target) + " HTTP/1.1\r\n\r\n").bytes,
              kTestPageHeader);
    const auto handled = recorder_.Take();
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[1].log_lines[2],
              "Command: HEAD,  Document: /index.html,  RemoteIP: 127.0.0.1");
  }
}

struct LogCase {
  std::string request;
  Lines lines;
  bool room_card;
};

TEST_F(HttpServerTest, LogsEachRequestInFourLines) {
  const auto lines = [](std::string raw, std::string unparsed, std::string command,
                        std::string document, std::string params) {
    return Lines{"RawHTTPCommand: " + raw, "UnparsedParams: " + unparsed,
                 "Command: " + command + ",  Document: " + document + ",  RemoteIP: 127.0.0.1",
                 "Params: " + params};
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const LogCase cases[] = {
      {"GET /roomcard HTTP/1.1\r\n\r\n",
       lines("GET /roomcard HTTP/1.1", "", "GET", "/roomcard", ""), true},
      {"GET /ROOMCARD HTTP/1.1\r\n\r\n",
       lines("GET /ROOMCARD HTTP/1.1", "", "GET", "/ROOMCARD", ""), true},
      {"GET //RoomCard HTTP/1.1\r\n\r\n",
       lines("GET //RoomCard HTTP/1.1", "", "GET", "//RoomCard", ""), true},
      {"GET /%52OOMCARD HTTP/1.1\r\n\r\n",
       lines("GET /%52OOMCARD HTTP/1.1", "", "GET", "/ROOMCARD", ""), true},
      {"GET \\ROOMCARD HTTP/1.1\r\n\r\n",
       lines("GET \\ROOMCARD HTTP/1.1", "", "GET", "/ROOMCARD", ""), true},
      {"GET /ROOMCARD/ HTTP/1.1\r\n\r\n",
       lines("GET /ROOMCARD/ HTTP/1.1", "", "GET", "/ROOMCARD/", ""), false},
      {"GET /ROOMCARDS HTTP/1.1\r\n\r\n",
       lines("GET /ROOMCARDS HTTP/1.1", "", "GET", "/ROOMCARDS", ""), false},
      {"GET /INDEX.HTML HTTP/1.1\r\n\r\n",
       lines("GET /INDEX.HTML HTTP/1.1", "", "GET", "/INDEX.HTML", ""), false},
      {"GET /cleanscreen.html HTTP/1.1\r\n\r\n",
       lines("GET /cleanscreen.html HTTP/1.1", "", "GET", "/cleanscreen.html", ""), false},
      {"GET /index.html?x=1 HTTP/1.1\r\n\r\n",
       lines("GET /index.html?x=1 HTTP/1.1", "x=1", "GET", "/index.html", "p0: x=1,"), false},
      {"GET /ROOMCARD?a=1&b=2 HTTP/1.1\r\n\r\n",
       lines("GET /ROOMCARD?a=1&b=2 HTTP/1.1", "a=1&b=2", "GET", "/ROOMCARD", "p0: a=1,p1: b=2,"),
       true},
      {"GET / HTTP/1.1\r\n\r\n", lines("GET / HTTP/1.1", "", "GET", "/", ""), false},
      {"GET /x?a=1& HTTP/1.1\r\n\r\n",
       lines("GET /x?a=1& HTTP/1.1", "a=1&", "GET", "/x", "p0: a=1,p1: ,"), false},
      {"GET /a+b%20c?x=a+b%20c HTTP/1.1\r\n\r\n",
       lines("GET /a+b%20c?x=a+b%20c HTTP/1.1", "x=a+b%20c", "GET", "/a+b c", "p0: x=a b c,"),
       false},
      {"POST /x?b=2 HTTP/1.1\r\n" + form + "Content-Length: 3\r\n\r\na=1",
       lines("POST /x?b=2 HTTP/1.1", "a=1&b=2", "POST", "/x", "p0: a=1,p1: b=2,"), false},
      {"POST /x?b=2 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1",
       lines("POST /x?b=2 HTTP/1.1", "a=1&b=2", "POST", "/x", "p0: b=2,"), false},
      {"get /ROOMCARD HTTP/1.1\r\n\r\n",
       lines("get /ROOMCARD HTTP/1.1", "", "GET", "/ROOMCARD", ""), true},
      {"GET /ROOMCARD\r\n\r\n", lines("GET /ROOMCARD", "", "GET", "", ""), false},
      {"GET * HTTP/1.1\r\n\r\n", lines("GET * HTTP/1.1", "", "GET", "*", ""), false},
      {"HEAD //ROOMCARD HTTP/1.1\r\n\r\n",
       lines("HEAD //ROOMCARD HTTP/1.1", "", "HEAD", "//ROOMCARD", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_TRUE(Exchange(port(), c.request).ended);
    const auto handled = recorder_.Take();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].log_lines, c.lines);
    EXPECT_EQ(handled[0].room_card, c.room_card);
  }
}

struct LimitCase {
  const char* comment;
  std::string request;
  bool half_close;
  bool answered;
};

TEST_F(HttpServerTest, ClosesRequestsOverALimitUnanswered) {
  // Appended piece by piece: g++ 12 at -O3 falsely warns (-Wrestrict) on a text literal plus
  // a temporary string.
  const auto request_line = [](std::size_t length) {
    std::string request = "GET /";
    request.append(length - 14, 'a').append(" HTTP/1.1\r\n\r\n");
    return request;
  };
  const auto header_line = [](std::size_t length) {
    std::string request = "GET / HTTP/1.1\r\nX: ";
    request.append(length - 3, 'a').append("\r\n\r\n");
    return request;
  };
  const auto header_lines = [](std::size_t count) {
    std::string request = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      request.append("X").append(std::to_string(i)).append(": y\r\n");
    }
    return request.append("\r\n");
  };
  const auto sized_body = [](std::size_t length) {
    std::string request = "POST / HTTP/1.1\r\nContent-Length: ";
    request.append(std::to_string(length)).append("\r\n\r\n").append(length, 'b');
    return request;
  };
  const auto unsized_body = [](std::size_t length) {
    std::string request = "POST / HTTP/1.1\r\n\r\n";
    request.append(length, 'b');
    return request;
  };
  const LimitCase cases[] = {
      {"request line at the limit", request_line(kMaxRequestLineBytes), false, true},
      {"request line over", request_line(kMaxRequestLineBytes + 1), false, false},
      {"header line at the limit", header_line(kMaxHeaderLineBytes), false, true},
      {"header line over", header_line(kMaxHeaderLineBytes + 1), false, false},
      {"header lines at the limit", header_lines(kMaxHeaderLines), false, true},
      {"header lines over", header_lines(kMaxHeaderLines + 1), false, false},
      {"sized body at the limit", sized_body(kMaxBodyBytes), false, true},
      {"length over the limit",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
       false, false},
      {"unsized body at the limit", unsized_body(kMaxBodyBytes), true, true},
      {"unsized body over", unsized_body(kMaxBodyBytes + 1), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const Received received = Exchange(port(), c.request, c.half_close);
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, c.answered ? kEmptyResponse : "");
    EXPECT_EQ(recorder_.Take().size(), c.answered ? 1u : 0u);
  }
}

TEST_F(HttpServerTest, ServesTwoRequestsAtOnceEachWithItsOwnLines) {
  // The handler holds each request until both are inside it, which only a server that
  // serves connections side by side gets past.
  std::mutex mutex;
  std::condition_variable both;
  int inside = 0;
  bool together = true;
  Recorder recorder;
  HttpServer server(0, [&](const RequestInfo& request, ResponseInfo& response) {
    const HandledRequest handled = HandleCommandGet(request, response);
    std::unique_lock lock(mutex);
    ++inside;
    both.notify_all();
    if (!both.wait_for(lock, testing::kGenerousWait, [&] { return inside == 2; })) {
      together = false;
    }
    recorder.Add(handled);
  });
  server.Activate();

  LoopbackClient first(server.port());
  LoopbackClient second(server.port());
  first.Send("GET /ROOMCARD?who=first HTTP/1.1\r\n\r\n");
  second.Send("GET /other?who=second HTTP/1.1\r\n\r\n");
  EXPECT_EQ(first.ReadToEnd().bytes, kEmptyResponse);
  EXPECT_EQ(second.ReadToEnd().bytes, kEmptyResponse);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(together);
  }

  const auto handled = recorder.Take();
  ASSERT_EQ(handled.size(), 2u);
  for (const auto& one : handled) {
    const bool is_first = one.room_card;
    const std::string who = is_first ? "first" : "second";
    const std::string document = is_first ? "/ROOMCARD" : "/other";
    EXPECT_EQ(one.log_lines[0], "RawHTTPCommand: GET " + document + "?who=" + who + " HTTP/1.1");
    EXPECT_EQ(one.log_lines[1], "UnparsedParams: who=" + who);
    EXPECT_EQ(one.log_lines[2], "Command: GET,  Document: " + document + ",  RemoteIP: 127.0.0.1");
    EXPECT_EQ(one.log_lines[3], "Params: p0: who=" + who + ",");
  }
  EXPECT_NE(handled[0].room_card, handled[1].room_card);
}

TEST(HttpServerCloseTest, UnreadInputDoesNotCutTheResponse) {
  // A close with unread input resets the connection and drops what is still queued to send;
  // a body larger than the socket buffers is sure to have some queued.
  const std::string body(4 * 1024 * 1024, 'z');
  HttpServer server(
      0, [&](const RequestInfo&, ResponseInfo& response) { response.response_body = body; });
  server.Activate();
  const Received received =
      Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n" + std::string(32 * 1024, 'x'));
  const std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Connection: close\r\n"
      "Content-Type: text/html\r\n"
      "Content-Length: 4194304\r\n"
      "Server: Corvent/1.0\r\n"
      "\r\n" +
      body;
  EXPECT_TRUE(received.ended);
  ASSERT_EQ(received.bytes.size(), expected.size());
  EXPECT_TRUE(received.bytes == expected);  // not printed: 4 MiB
}

struct FailureCase {
  const char* comment;
  std::string request;
  std::string response;
};

TEST(HttpServerFailureTest, HandlerFailureGivesA500) {
  HttpServer server(0, [](const RequestInfo& request, ResponseInfo& response) {
    if (request.document == "/boom") throw std::runtime_error("boom \xA6\xC7");
    if (request.document == "/cookie") {
      response.response_body = "replaced";
      response.EndSession();
      throw std::runtime_error("after cookie");
    }
    if (request.document == "/empty") throw std::runtime_error("");
    throw 42;
  });
  server.Activate();
  const std::string head =
      "HTTP/1.1 500 Internal Server Error\r\n"
      "Connection: close\r\n"
      "Content-Type: text/html\r\n";
  const FailureCase cases[] = {
      {"message", "GET /boom HTTP/1.1\r\n\r\n",
       head + "Content-Length: 7\r\nServer: Corvent/1.0\r\n\r\nboom \xA6\xC7"},
      {"HEAD: no body", "HEAD /boom HTTP/1.1\r\n\r\n",
       head + "Content-Length: 7\r\nServer: Corvent/1.0\r\n\r\n"},
      {"cookie stays", "GET /cookie HTTP/1.1\r\n\r\n",
       head + "Content-Length: 12\r\nServer: Corvent/1.0\r\nSet-Cookie: IDHTTPSESSIONID=\r\n\r\n"
              "after cookie"},
      {"empty message", "GET /empty HTTP/1.1\r\n\r\n", head + "Server: Corvent/1.0\r\n\r\n"},
      {"not an exception class", "GET /other HTTP/1.1\r\n\r\n",
       head + "Server: Corvent/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(Exchange(server.port(), c.request).bytes, c.response);
  }
}

TEST(HttpServerFailureTest, AConnectionEndedByAFailureLeavesOneJournalLineAMinute) {
  testing::CapturedStderr journal("http-server-failure");
  HttpServer server(0, [](const RequestInfo&, ResponseInfo&) {});
  std::atomic<int> failures_left{3};
  server.SetPeerCheck([&](int, const sockaddr&, socklen_t) -> bool {
    if (failures_left-- > 0) throw std::runtime_error("no memory for the peer check");
    return true;
  });
  server.Activate();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").bytes, "");
  // Served again afterwards: each failure ended only its own connection.
  EXPECT_EQ(Exchange(server.port(), "GET /ROOMCARD HTTP/1.1\r\n\r\n").bytes, kEmptyResponse);
  EXPECT_EQ(journal.Count(" corvent: HTTP server: a connection ended early: no memory for the "
                          "peer check\n"),
            1u)
      << journal.Text();
}

// A listener of the test's own, on loopback only.
UniqueFd LoopbackListener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    fd.Reset();
  }
  return fd;
}

TEST(HttpServerLifeTest, ReportsAPortHeldByAnotherListener) {
  const UniqueFd other = LoopbackListener();
  ASSERT_TRUE(other.valid());
  HttpServer server(BoundPort(other.get()), [](const RequestInfo&, ResponseInfo&) {});
  try {
    server.Activate();
    ADD_FAILURE() << "bound a port in use";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(failure.error_number(), EADDRINUSE);
  }
  EXPECT_FALSE(server.Active());
}

TEST(HttpServerLifeTest, OtherSocketErrorsNameTheSystemError) {
  EXPECT_EQ(SocketErrorMessage(EACCES), "Socket Error # 13\r\nPermission denied");
}

TEST(HttpServerLifeTest, BindsAgainRightAfterABurst) {
  const auto ignore = [](const RequestInfo&, ResponseInfo&) {};
  std::uint16_t port = 0;
  {
    HttpServer first(0, ignore);
    first.Activate();
    port = first.port();
    // The server closes first, so each of these leaves a TIME_WAIT socket on its port.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").bytes, kEmptyResponse);
    }
    first.Deactivate();
  }
  HttpServer second(port, ignore);
  ASSERT_NO_THROW(second.Activate());
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").bytes, kEmptyResponse);
}

// The owner's hold keeps new connections in the listen backlog, unserved but not lost; a held
// server still deactivates at once.
TEST(HttpServerLifeTest, HoldingKeepsNewConnectionsWaitingUntilReleased) {
  Recorder recorder;
  std::atomic<bool> hold{true};
  HttpServer server(
      0,
      [&](const RequestInfo& request, ResponseInfo& response) {
        recorder.Add(HandleCommandGet(request, response));
      },
      [&] { return hold.load(); });
  server.Activate();
  LoopbackClient waiting(server.port());
  waiting.Send("GET /ROOMCARD HTTP/1.1\r\n\r\n");
  const Received while_held = waiting.ReadToEnd(std::chrono::milliseconds(300));
  EXPECT_FALSE(while_held.ended);
  EXPECT_EQ(while_held.bytes, "");
  EXPECT_EQ(recorder.Take().size(), 0u);

  hold = false;
  EXPECT_EQ(waiting.ReadToEnd().bytes, kEmptyResponse);
  EXPECT_EQ(recorder.Take().size(), 1u);

  hold = true;
  LoopbackClient never_served(server.port());
  never_served.Send("GET /ROOMCARD HTTP/1.1\r\n\r\n");
  EXPECT_NO_THROW(server.Deactivate());
  const Received at_shutdown = never_served.ReadToEnd();
  EXPECT_TRUE(at_shutdown.ended);
  EXPECT_EQ(at_shutdown.bytes, "");
  EXPECT_EQ(recorder.Take().size(), 0u);
}

// A connection accepted before a hold began sends its request only while the hold lasts: it is
// the server's already and is answered, though no new one is accepted.
TEST(HttpServerLifeTest, AConnectionAcceptedBeforeAHoldIsServedDuringIt) {
  Recorder recorder;
  // The hold is asked before each accept: the first client is let in, then the hold is on.
  std::atomic<int> asked{0};
  HttpServer server(
      0,
      [&](const RequestInfo& request, ResponseInfo& response) {
        recorder.Add(HandleCommandGet(request, response));
      },
      [&] { return asked++ > 0; });
  server.Activate();
  LoopbackClient accepted(server.port());
  const auto deadline = std::chrono::steady_clock::now() + testing::kGenerousWait;
  while (asked < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(asked, 2) << "the first client was never accepted";

  accepted.Send("GET /ROOMCARD HTTP/1.1\r\n\r\n");
  EXPECT_EQ(accepted.ReadToEnd().bytes, kEmptyResponse);
  EXPECT_EQ(recorder.Take().size(), 1u);
  EXPECT_NO_THROW(server.Deactivate());
}

TEST(HttpServerLifeTest, StalledClientsDoNotHoldUpDeactivate) {
  Recorder recorder;
  HttpServer server(0, [&](const RequestInfo& request, ResponseInfo& response) {
    recorder.Add(HandleCommandGet(request, response));
  });
  server.Activate();
  LoopbackClient silent(server.port());
  LoopbackClient partial(server.port());
  partial.Send("GET /ROOMCARD HT");
  LoopbackClient unsized(server.port());
  unsized.Send("POST /ROOMCARD HTTP/1.1\r\n\r\nbody");
  // Connections are accepted in order, so once this one is answered the others are in the
  // server's hands: the silent one waits for its first bytes, the other two have threads.
  ASSERT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").bytes, kEmptyResponse);

  // They would each hold their thread for the whole request time limit, past the wait.
  EXPECT_NO_THROW(server.Deactivate());
  EXPECT_FALSE(server.Active());
  for (LoopbackClient* client : {&silent, &partial, &unsized}) {
    const Received received = client->ReadToEnd();
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, "");
  }
  // Ending the connections is no end of the unsized body: it never reaches the handler.
  EXPECT_EQ(recorder.Take().size(), 1u);
}

TEST(ConnectionTest, ClosesAClientThatTakesTooLong) {
  for (const char* request : {
           "GET /ROOMCARD HTTP/1.1\r\nHost: h\r\n",                      // and never the empty line
           "POST /ROOMCARD HTTP/1.1\r\nContent-Length: abc\r\n\r\na=1",  // and never the close
       }) {
    SCOPED_TRACE(request);
    const UniqueFd listener = LoopbackListener();
    ASSERT_TRUE(listener.valid());
    LoopbackClient client(BoundPort(listener.get()));
    const UniqueFd accepted(
        ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(accepted.valid());

    ConnectionLimits limits;
    limits.request_time = std::chrono::milliseconds(300);
    std::atomic<bool> stopping{false};
    std::atomic<bool> handled{false};
    std::thread serving([&] {
      ServeConnection(
          accepted.get(), "127.0.0.1", [&](auto&, auto&) { handled = true; }, limits, stopping);
    });
    client.Send(request);
    const Received received = client.ReadToEnd();
    serving.join();
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, "");
    EXPECT_FALSE(handled);
  }
}

TEST(ConnectionTest, IsDoneWithTheAnswerWhileTheClientStillHoldsItsEnd) {
  const UniqueFd listener = LoopbackListener();
  ASSERT_TRUE(listener.valid());
  LoopbackClient client(BoundPort(listener.get()));
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  ASSERT_TRUE(accepted.valid());

  ConnectionLimits limits;
  limits.drain_time = std::chrono::minutes(10);  // a thread that waits for the client stays
  std::atomic<bool> stopping{false};
  std::promise<void> served;
  std::thread serving([&] {
    ServeConnection(
        accepted.get(), "127.0.0.1", [](auto&, auto&) {}, limits, stopping);
    accepted.Reset();  // as the server does once the connection is served
    served.set_value();
  });
  ASSERT_TRUE(client.Send("GET /ROOMCARD HTTP/1.1\r\n\r\n"));
  const bool done =
      served.get_future().wait_for(testing::kGenerousWait) == std::future_status::ready;
  const Received received = client.ReadToEnd();
  client.ShutdownWrite();  // lets a thread still waiting for the client go
  serving.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(received.bytes, kEmptyResponse);
  EXPECT_TRUE(received.ended);
}

}  // namespace
}  // namespace corvent::command_server
