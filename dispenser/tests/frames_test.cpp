/*
 * Checks the command frames, the hex log text, the choice of channel and the draining of received
 * bytes without a real link. A fake channel takes the place of the serial or TCP one: it records
 * what is sent, hands out bytes the test has queued and can refuse a block. Sending is judged by
 * the recorded blocks, receiving by the log lines and by what stays queued.
 */
#include "dispenser/frames.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "common/failure.h"

namespace corvent::dispenser {
namespace {

using Bytes = std::vector<std::uint8_t>;

// PutBytes does not look at open_, so a frame sent to a closed fake would still be recorded. That
// is how the tests notice a sender that skips the open check.
class FakeChannel final : public DispenserChannel {
 public:
  explicit FakeChannel(bool open) : open_(open) {}

  bool Open() const override { return open_; }
  void SetOpen(bool open) override { open_ = open; }
  void PutBytes(std::span<const std::uint8_t> block) override {
    // Thrown before the block is recorded, so a refused block leaves no trace in blocks.
    if (refuse_) throw Failure("EBufferError", "Output buffer too small for block");
    blocks.emplace_back(block.begin(), block.end());
  }
  std::uint8_t GetByte() override {
    if (received.empty()) throw Failure("EBufferError", "Buffer is empty");
    const std::uint8_t byte = received.front();
    received.pop_front();
    return byte;
  }

  std::vector<Bytes> blocks;  // one entry per PutBytes call
  std::deque<std::uint8_t> received;
  bool refuse_ = false;

 private:
  bool open_;
};

TEST(CommandFrame, IsStartByteThenCommand) {
  for (const std::uint8_t command : {kStartupCommand, kPollCommand, kRoomCardCommand}) {
    const auto frame = CommandFrame(command);
    EXPECT_EQ(frame[0], 0x01);
    EXPECT_EQ(frame[1], command);
  }
}

TEST(ByteLogText, IsTwoUpperCaseHexDigits) {
  const struct {
    std::uint8_t byte;
    const char* text;
  } cases[] = {{0x00, "00"}, {0x06, "06"}, {0x0A, "0A"}, {0x23, "23"},
               {0x7F, "7F"}, {0xAB, "AB"}, {0xFF, "FF"}};
  for (const auto& c : cases) EXPECT_EQ(ByteLogText(c.byte), c.text) << int{c.byte};
}

// The row {0, false, true, -1} has serial selected but closed while TCP is open: nothing is sent,
// as there is no falling back to the other channel.
TEST(SendDispenserCommand, GoesOnlyToTheSelectedOpenChannel) {
  const struct {
    int item_index;
    bool serial_open;
    bool tcp_open;
    int expected;  // 0 serial, 1 tcp, -1 none
  } cases[] = {
      {0, true, true, 0},   {1, true, true, 1},   {0, false, true, -1},
      {1, true, false, -1}, {-1, true, true, -1}, {2, true, true, -1},
  };
  for (const auto& c : cases) {
    FakeChannel serial(c.serial_open);
    FakeChannel tcp(c.tcp_open);
    // Selection goes by index alone: with item 0 and a closed serial channel the result is still
    // &serial, and the send is what gives up.
    EXPECT_EQ(SelectChannel(c.item_index, &serial, &tcp), c.item_index == 0   ? &serial
                                                          : c.item_index == 1 ? &tcp
                                                                              : nullptr);

    bool sent = false;
    EXPECT_NO_THROW(sent = SendDispenserCommand(c.item_index, &serial, &tcp, kRoomCardCommand));
    EXPECT_EQ(sent, c.expected != -1) << "item " << c.item_index;

    const std::vector<Bytes> one_frame = {{0x01, 0x42}};
    EXPECT_EQ(serial.blocks, c.expected == 0 ? one_frame : std::vector<Bytes>{})
        << "item " << c.item_index;
    EXPECT_EQ(tcp.blocks, c.expected == 1 ? one_frame : std::vector<Bytes>{})
        << "item " << c.item_index;
    EXPECT_TRUE(serial.Open() == c.serial_open && tcp.Open() == c.tcp_open)
        << "sending must not open a channel";
  }
}

TEST(SendDispenserCommand, PassesARefusalToTheCaller) {
  FakeChannel serial(true);
  serial.refuse_ = true;
  try {
    SendDispenserCommand(0, &serial, nullptr, kPollCommand);
    FAIL() << "expected the refusal";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Output buffer too small for block");
  }
  EXPECT_TRUE(serial.blocks.empty());
}

TEST(LogReceivedBatch, LogsExactlyCountBytesInOrder) {
  FakeChannel channel(true);
  channel.received = {0x15, 0x23, 0x41};
  std::vector<std::string> lines;
  const auto add = [&](const std::string& line) { lines.push_back(line); };

  // Two of three queued bytes are taken: the result is the last one read, 0x23, and 0x41 remains.
  EXPECT_EQ(LogReceivedBatch(channel, 2, add), std::optional<std::uint8_t>(0x23));
  EXPECT_EQ(lines, (std::vector<std::string>{"15", "23"}));
  EXPECT_EQ(channel.received.size(), 1u) << "bytes beyond count stay for the next event";

  lines.clear();
  EXPECT_EQ(LogReceivedBatch(channel, 0, add), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST(LogReceivedBatch, KeepsTheLinesAddedBeforeAFailure) {
  FakeChannel channel(true);
  channel.received = {0x06};
  std::vector<std::string> lines;
  // One byte is queued and two are asked for: 0x06 is logged before the second GetByte throws.
  EXPECT_THROW(
      LogReceivedBatch(channel, 2, [&](const std::string& line) { lines.push_back(line); }),
      Failure);
  EXPECT_EQ(lines, (std::vector<std::string>{"06"}));
}

}  // namespace
}  // namespace corvent::dispenser
