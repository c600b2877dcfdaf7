// Who may use the HTTP server: the address list a site gives, the door that applies it to each
// accepted connection, and the server closing a refused peer unread. Also whose handed-over
// sockets the kiosk takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "command_server/http_server.h"
#include "command_server/peer_filter.h"
#include "command_server/peer_gate.h"
#include "command_server/socket_activation.h"
#include "tests/support/loopback_client.h"

namespace corvent::command_server {
namespace {

using namespace std::chrono_literals;

// Gets an IpAddress by parsing the text as a list of one item, so the text must be a single
// address. A failed EXPECT does not stop the function, hence the check for an empty list before
// front() is used.
IpAddress Address(const char* text) {
  const AllowList list = ParseAllowList(text);
  EXPECT_EQ(list.problem, "") << text;
  return list.ranges.empty() ? IpAddress{} : list.ranges.front().address;
}

// The port stays zero, and inet_pton stores the address in network byte order, as accept would
// give it.
sockaddr_in Ipv4Peer(const char* text) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &peer.sin_addr);
  return peer;
}

TEST(AllowList, ReadsAddressesAndRangesOrSaysWhatIsWrong) {
  const struct {
    const char* text;
    const char* problem;  // empty when read
    std::size_t ranges;
  } cases[] = {
      {"192.0.2.10", "", 1},
      {"192.0.2.0/24,2001:db8::/32,::1", "", 3},
      {"198.51.100.7/0", "", 1},
      {"2001:db8::1/128", "", 1},
      {"", "empty; give addresses such as 192.0.2.10 or 192.0.2.0/24, joined by commas", 0},
      {"192.0.2.10,", "an empty item; join addresses with single commas", 0},
      {",192.0.2.10", "an empty item; join addresses with single commas", 0},
      {"192.0.2.300", "\"192.0.2.300\" is not an IPv4 or IPv6 address", 0},
      {"192.0.2.1 ", "\"192.0.2.1 \" is not an IPv4 or IPv6 address", 0},
      {"resv-server", "\"resv-server\" is not an IPv4 or IPv6 address", 0},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IPv4 or IPv6 address", 0},
      {"192.0.2.0/33", "\"192.0.2.0/33\" has no prefix length from 0 to 32", 0},
      {"2001:db8::/129", "\"2001:db8::/129\" has no prefix length from 0 to 128", 0},
      {"192.0.2.0/", "\"192.0.2.0/\" has no prefix length from 0 to 32", 0},
      {"192.0.2.0/-1", "\"192.0.2.0/-1\" has no prefix length from 0 to 32", 0},
      {"192.0.2.0/24/8", "\"192.0.2.0/24/8\" has no prefix length from 0 to 32", 0},
  };
  for (const auto& c : cases) {
    const AllowList list = ParseAllowList(c.text);
    EXPECT_EQ(list.problem, c.problem) << c.text;
    EXPECT_EQ(list.ranges.size(), c.ranges) << c.text;
  }
}

TEST(AllowList, MatchesByPrefixAndFamily) {
  const struct {
    const char* list;
    const char* peer;
    bool in;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", true},
      {"192.0.2.10", "192.0.2.11", false},
      {"192.0.2.77/24", "192.0.2.200", true},  // host bits beyond the prefix are ignored
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.129", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"192.0.2.10", "::ffff:192.0.2.10", false},  // as text; a socket's mapped peer is IPv4
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InAny(Address(c.peer), ParseAllowList(c.list).ranges), c.in)
        << c.list << " / " << c.peer;
  }
}

TEST(AllowList, AnIpv4PeerOnAnIpv6SocketCountsAsIpv4) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:192.0.2.10", &mapped.sin6_addr);
  const auto address = AddressOf(reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped);
  // ASSERT leaves the test here, so an empty result is not dereferenced below.
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, Address("192.0.2.10"));
  EXPECT_EQ(AddressText(*address), "192.0.2.10");
  // The family says IPv6, but the stated length is too short for a sockaddr_in6, so no address may
  // be read from it.
  EXPECT_FALSE(AddressOf(reinterpret_cast<const sockaddr*>(&mapped), sizeof(sockaddr_in)));
  EXPECT_TRUE(IsLoopback(Address("127.3.4.5")));
  EXPECT_TRUE(IsLoopback(Address("::1")));
  EXPECT_FALSE(IsLoopback(Address("128.0.0.1")));
}

// The gate with a fixed set of this machine's addresses and the journal lines it writes.
struct GateFixture {
  // Declared before the gate because the gate's callback writes here: members are destroyed in
  // reverse order, so the journal outlives the gate. The callback holds this, so a fixture must
  // stay where it was built.
  std::vector<std::string> journal;
  PeerGate gate;
  // Null means that no list was given. It becomes an empty set of ranges without a call to
  // ParseAllowList, which reports an empty text as a problem.
  explicit GateFixture(const char* allowed = nullptr)
      : gate(
            allowed ? ParseAllowList(allowed).ranges : std::vector<AddressRange>{},
            [](const IpAddress& a) { return a == Address("192.0.2.1"); },
            [this](const std::string& line) { journal.push_back(line); }) {}
  bool Admits(const char* peer_text, PeerGate::Clock::time_point now) {
    const sockaddr_in peer = Ipv4Peer(peer_text);
    // There is no real connection, so the descriptor is -1. The time is passed in, which lets a
    // test move through minutes without sleeping.
    return gate.Admits(-1, reinterpret_cast<const sockaddr&>(peer), sizeof peer, now);
  }
};

TEST(PeerGate, ServesThisMachineAndTheAllowedPeersOnly) {
  const auto now = PeerGate::Clock::now();
  GateFixture by_default;
  EXPECT_TRUE(by_default.Admits("127.0.0.1", now));
  EXPECT_TRUE(by_default.Admits("192.0.2.1", now));  // an interface's own address
  EXPECT_FALSE(by_default.Admits("192.0.2.20", now));
  // A /28 spans 16 addresses, .0 to .15, so .15 is the last one admitted and .16 the first one
  // refused.
  GateFixture with_server("198.51.100.0/28");
  EXPECT_TRUE(with_server.Admits("198.51.100.15", now));
  EXPECT_TRUE(with_server.Admits("127.0.0.1", now));  // the kiosk's own page still works
  EXPECT_FALSE(with_server.Admits("198.51.100.16", now));
  // One refusal was made at each gate, so one line each also shows that admitted peers leave no
  // line.
  EXPECT_TRUE(by_default.journal.size() == 1 && with_server.journal.size() == 1);
}

TEST(PeerGate, OneJournalLinePerRefusedPeerAtMostOnceAMinute) {
  GateFixture f;
  const auto start = PeerGate::Clock::now();
  // Five refusals in seconds 0 to 4 give one line, written at the first.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.Admits("203.0.113.9", start + i * 1s));
  EXPECT_FALSE(f.Admits("203.0.113.10", start + 30s));
  EXPECT_FALSE(f.Admits("203.0.113.9", start + 59s));
  // One line for .9 at 0 s and one for .10 at 30 s: the minute is kept per peer.
  ASSERT_EQ(f.journal.size(), 2u);
  EXPECT_EQ(f.journal[0],
            "HTTP connection from 203.0.113.9 refused: only this machine and the addresses of "
            "--allow-from may ask for a room card");
  EXPECT_NE(f.journal[1].find(" 203.0.113.10 "), std::string::npos);
  // The minute runs from the last line written, not from the last refusal. This attempt comes 61 s
  // after the line but 2 s after the refusal at 59 s, and a new line is due.
  EXPECT_FALSE(f.Admits("203.0.113.9", start + 61s));
  EXPECT_EQ(f.journal.size(), 3u);

  // Many peers: memory stays bounded and each is still told about once.
  for (unsigned i = 0; i < PeerGate::kMaxRememberedPeers * 3; ++i) {
    const std::string peer = "10." + std::to_string(i / 65536 % 256) + "." +
                             std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    f.Admits(peer.c_str(), start + 120s);
  }
  // Three lines from before, then one per new peer. With three times as many peers as the gate
  // remembers, dropping old entries must not cost a new peer its line.
  EXPECT_EQ(f.journal.size(), 3u + PeerGate::kMaxRememberedPeers * 3);
}

TEST(HttpServerPeers, ARefusedPeerIsClosedUnreadAndTheNextOneServed) {
  // The test thread waits inside Exchange while the callbacks run on another thread, so the
  // counters and the switch are atomic.
  std::atomic<int> handled{0}, asked{0};
  std::atomic<bool> refuse{true};
  // Port 0 lets the system pick a free port, which server.port() then reports.
  HttpServer server(0, [&](const RequestInfo&, ResponseInfo&) { ++handled; });
  // Set before Activate, so the first connection already meets the check.
  server.SetPeerCheck([&](int socket, const sockaddr& peer, socklen_t length) {
    ++asked;
    EXPECT_GE(socket, 0);
    EXPECT_EQ(AddressText(*AddressOf(&peer, length)), "127.0.0.1");
    return !refuse;
  });
  server.Activate();
  const auto refused = testing::Exchange(server.port(), "GET /ROOMCARD HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused.ended);
  EXPECT_EQ(refused.bytes, "");
  // The request was sent in full, yet the handler did not run: the refusal comes before any
  // request is handled.
  EXPECT_EQ(handled, 0);
  refuse = false;
  const auto served = testing::Exchange(server.port(), "GET /ROOMCARD HTTP/1.1\r\n\r\n");
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(served.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(handled, 1);
  // The check ran once per connection, for the refused one and for the served one.
  EXPECT_EQ(asked, 2);
}

TEST(SocketActivation, TakesSocketsMeantForTheKioskOrItsLauncher) {
  constexpr pid_t self = 4242, parent = 17;
  // The pid text may name the process itself or its parent. 17 passes as the parent and 99 is
  // neither.
  const struct {
    const char* pid;
    const char* fds;
    int count;
    // Reported when the pid text is absent, malformed or names another process. With a matching
    // pid, an absent or unusable count just gives 0 sockets and no problem.
    bool problem;
  } cases[] = {
      {"4242", "1", 1, false},     {"17", "2", 2, false},  // cage's, handed down
      {"99", "1", 0, true},        {nullptr, "1", 0, true},      {"4242x", "1", 0, true},
      {"4242", nullptr, 0, false}, {"4242", "0", 0, false},      {"4242", "-1", 0, false},
      {"4242", "1x", 0, false},    {"4242", "100000", 0, false},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so a message from an earlier case cannot be mistaken for a new
    // one.
    std::string problem;
    EXPECT_EQ(ListenFdCount(c.pid, c.fds, self, parent, problem), c.count)
        << (c.pid ? c.pid : "(unset)") << " / " << (c.fds ? c.fds : "(unset)");
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
  }
}

}  // namespace
}  // namespace corvent::command_server
