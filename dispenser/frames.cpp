/*
 * Queues two-byte command frames on the channel an item index picks, and drains received bytes
 * into a log as text. SendDispenserCommand only selects; SendCommandFrame does the checking, so a
 * null or closed channel gives false and done is never called. No state is kept between calls.
 */
#include "dispenser/frames.h"

#include <utility>

namespace corvent::dispenser {

namespace {
constexpr std::uint8_t kFrameStart = 0x01;
}  // namespace

std::array<std::uint8_t, 2> CommandFrame(std::uint8_t command) { return {kFrameStart, command}; }

DispenserChannel* SelectChannel(int item_index, DispenserChannel* serial, DispenserChannel* tcp) {
  switch (item_index) {
    case 0:
      return serial;
    case 1:
      return tcp;
    default:
      return nullptr;
  }
}

bool SendDispenserCommand(int item_index, DispenserChannel* serial, DispenserChannel* tcp,
                          std::uint8_t command, DispenserChannel::BlockDone done) {
  return SendCommandFrame(SelectChannel(item_index, serial, tcp), command, std::move(done));
}

bool SendCommandFrame(DispenserChannel* channel, std::uint8_t command,
                      DispenserChannel::BlockDone done) {
  if (channel == nullptr || !channel->Open()) return false;
  const auto frame = CommandFrame(command);
  // One block, so a frame is never split or interleaved.
  if (done)
    channel->PutBytesThen(frame, std::move(done));
  else
    channel->PutBytes(frame);
  return true;
}

std::string ByteLogText(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // For 0x4B the high four bits give '4' and the low four 'B'.
  return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::optional<std::uint8_t> LogReceivedBatch(
    DispenserChannel& channel, std::uint16_t count,
    const std::function<void(const std::string&)>& add_log_line) {
  std::optional<std::uint8_t> last;
  for (std::uint16_t i = 0; i < count; ++i) {
    // GetByte throws when count exceeds what is waiting; the lines of the bytes already taken stay
    // in the log.
    last = channel.GetByte();
    add_log_line(ByteLogText(*last));
  }
  return last;
}

}  // namespace corvent::dispenser
