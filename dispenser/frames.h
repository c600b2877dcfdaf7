// Command frames, channel choice and the text a received byte takes in the activity log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dispenser/channel.h"

namespace corvent::dispenser {

inline constexpr std::uint8_t kStartupCommand = 0x40;
inline constexpr std::uint8_t kPollCommand = 0x37;
inline constexpr std::uint8_t kRoomCardCommand = 0x42;
inline constexpr std::uint8_t kRoomCardTrigger = 0x23;  // a TCP batch ending in it asks again

std::array<std::uint8_t, 2> CommandFrame(std::uint8_t command);

// Item 0 is the serial channel, item 1 the TCP channel; anything else selects none.
DispenserChannel* SelectChannel(int item_index, DispenserChannel* serial, DispenserChannel* tcp);

// One frame, one PutBytes call, on the selected channel if it is open; otherwise dropped
// without a word. PutBytes failures pass to the caller. True when the frame was queued; `done`
// then hears whether it reached the line.
bool SendDispenserCommand(int item_index, DispenserChannel* serial, DispenserChannel* tcp,
                          std::uint8_t command, DispenserChannel::BlockDone done = {});
// The same on a channel already selected (none: dropped), for callers that need the channel
// too and select it once.
bool SendCommandFrame(DispenserChannel* channel, std::uint8_t command,
                      DispenserChannel::BlockDone done = {});

// Two upper-case hexadecimal digits.
std::string ByteLogText(std::uint8_t byte);

// Takes exactly count bytes from the channel, adding one log line per byte in order.
// Returns the last byte taken, if any.
std::optional<std::uint8_t> LogReceivedBatch(
    DispenserChannel& channel, std::uint16_t count,
    const std::function<void(const std::string&)>& add_log_line);

}  // namespace corvent::dispenser
