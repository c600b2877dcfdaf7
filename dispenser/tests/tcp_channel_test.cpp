/*
 * Runs the TCP channel against a listening socket on the loopback address that plays the
 * dispenser. The device side sends and reads raw Telnet bytes, while the handler collects what the
 * channel passes on as data, so both faces of the filter can be compared. The handler's bytes and
 * the closing of the channel are awaited by running the main loop.
 */
#include "dispenser/tcp_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/failure.h"
#include "dispenser/frames.h"
#include "dispenser/tests/test_support.h"
#include "tests/support/loopback_client.h"

namespace corvent::dispenser {
namespace {

using test_support::Bytes;
using test_support::RunUntil;

// A listening socket on a free port of 127.0.0.1, playing the dispenser.
class LoopbackDevice {
 public:
  const std::string& port() const { return listener_.port(); }
  void StopListening() { listener_.Close(); }

  // The wait is bounded, so a connection that never comes fails the test instead of blocking it.
  bool Accept() {
    pollfd pfd{listener_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(test_support::kPatience.count())) != 1) return false;
    peer_.Reset(::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return peer_.valid();
  }
  void Send(const Bytes& bytes) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it SIGPIPE
    // could end the test program.
    ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  Bytes Receive(std::size_t count) {
    return test_support::PtyPair::ReadFd(peer_.get(), count, test_support::kPatience);
  }
  void Hangup() { peer_.Reset(); }

 private:
  corvent::testing::LoopbackListener listener_;
  UniqueFd peer_;
};

class TcpChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::InitGlib();
    channel_.SetOnTriggerAvail([this](DispenserChannel& cp, std::uint16_t count) {
      for (std::uint16_t i = 0; i < count; ++i) received_.push_back(cp.GetByte());
    });
    channel_.SetOpen(true);
    ASSERT_TRUE(channel_.Open());
    ASSERT_TRUE(device_.Accept());
  }

  // What the handler got once `marker` arrived after the bytes under test.
  Bytes ReceivedUpTo(std::uint8_t marker) {
    RunUntil([&] { return !received_.empty() && received_.back() == marker; });
    return received_;
  }

  // Must stand before channel_, whose initializer asks it for the port.
  LoopbackDevice device_;
  TcpChannel channel_{"127.0.0.1", device_.port()};
  Bytes received_;
};

TEST_F(TcpChannelTest, DoubledIacReachesTheHandlerOnce) {
  device_.Send({0x41, 0xFF, 0xFF, 0x42});
  EXPECT_EQ(ReceivedUpTo(0x42), (Bytes{0x41, 0xFF, 0x42}));
}

TEST_F(TcpChannelTest, AnswersNegotiationWithoutPassingItOn) {
  // DO terminal type (0x18 is 24) is answered with WILL. The subnegotiation with 0x01 then asks
  // for the name, and the reply carries 0x00 and "vt100": 4 + 5 + 2 = 11 bytes.
  device_.Send({0xFF, 0xFD, 0x18});
  EXPECT_EQ(device_.Receive(3), (Bytes{0xFF, 0xFB, 0x18}));
  device_.Send({0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0});
  EXPECT_EQ(device_.Receive(11),
            (Bytes{0xFF, 0xFA, 0x18, 0x00, 'v', 't', '1', '0', '0', 0xFF, 0xF0}));
  device_.Send({0x43});
  // The marker is the sole byte received, so nothing of the nine negotiation bytes reached the
  // handler.
  EXPECT_EQ(ReceivedUpTo(0x43), (Bytes{0x43}));
}

TEST_F(TcpChannelTest, SendsFramesUnchangedAndCrWithNulUntilBinaryMode) {
  SendDispenserCommand(1, nullptr, &channel_, kRoomCardCommand);
  EXPECT_EQ(device_.Receive(2), (Bytes{0x01, 0x42}));

  channel_.PutBytes(Bytes{0x0D, 0xFF});
  // Two bytes become four: the lone CR gets a NUL and 0xFF is doubled.
  EXPECT_EQ(device_.Receive(4), (Bytes{0x0D, 0x00, 0xFF, 0xFF}));

  device_.Send({0xFF, 0xFB, 0x00});
  // Reading the answer first makes sure that binary mode is on before the next block; outside it,
  // 0x0D 0x41 would go out as 0x0D 0x00 0x41.
  EXPECT_EQ(device_.Receive(3), (Bytes{0xFF, 0xFD, 0x00}));
  channel_.PutBytes(Bytes{0x0D, 0x41});
  EXPECT_EQ(device_.Receive(2), (Bytes{0x0D, 0x41}));
}

TEST_F(TcpChannelTest, ClosesWhenTheDeviceHangsUpAfterOfferingWhatCame) {
  device_.Send({0x06, 0x15});
  device_.Hangup();
  EXPECT_TRUE(RunUntil([&] { return !channel_.Open(); }));
  // The close must not cost the bytes that came before it.
  EXPECT_EQ(ReceivedUpTo(0x15), (Bytes{0x06, 0x15}));
  EXPECT_NO_THROW(SendDispenserCommand(1, nullptr, &channel_, kPollCommand));
}

TEST(TcpChannelOpen, ARefusedConnectionLeavesTheChannelClosed) {
  test_support::InitGlib();
  LoopbackDevice device;
  device.StopListening();
  TcpChannel channel("127.0.0.1", device.port());
  channel.SetOpen(true);
  // Unlike a bad endpoint, a refusal does not throw from SetOpen; it shows as a channel that is no
  // longer open.
  EXPECT_TRUE(RunUntil([&] { return !channel.Open(); }));
}

TEST(TcpChannelOpen, BadEndpointsGiveTheUserFacingMessage) {
  test_support::InitGlib();
  // Ports 0 and 70000 lie outside 1 to 65535; the last row is neither a number nor a known service
  // name.
  const struct {
    const char* address;
    const char* port;
    const char* message;
  } cases[] = {
      {"", "1621", "The destination address is required for this operation"},
      {"127.0.0.1", "0", "Specified port is not valid"},
      {"127.0.0.1", "70000", "Specified port is not valid"},
      {"127.0.0.1", "", "Specified port is not valid"},
      {"127.0.0.1", "no-such-service-here", "Specified port is not valid"},
  };
  for (const auto& c : cases) {
    TcpChannel channel(c.address, c.port);
    try {
      channel.SetOpen(true);
      ADD_FAILURE() << "opened " << c.address << ":" << c.port;
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), c.message) << c.address << ":" << c.port;
    }
    EXPECT_FALSE(channel.Open());
  }
}

}  // namespace
}  // namespace corvent::dispenser
