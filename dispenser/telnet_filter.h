// Telnet processing of the TCP dispenser link (RFC 854), bytes in and bytes out. The filter
// only answers the device's requests and never starts a negotiation of its own; it keeps its
// state between calls, so a command split across receptions is joined, never passed on as data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvent::dispenser {

class TelnetFilter {
 public:
  static constexpr std::uint8_t kIac = 0xFF;
  static constexpr std::uint8_t kDont = 0xFE;
  static constexpr std::uint8_t kDo = 0xFD;
  static constexpr std::uint8_t kWont = 0xFC;
  static constexpr std::uint8_t kWill = 0xFB;
  static constexpr std::uint8_t kSb = 0xFA;
  static constexpr std::uint8_t kSe = 0xF0;
  static constexpr std::uint8_t kOptionBinary = 0;
  static constexpr std::uint8_t kOptionTerminalType = 24;

  // Bytes from the device: appends the data among them to `data` and the answers owed to the
  // device to `answers`. Never yields more data bytes than it was given.
  void Receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
               std::vector<std::uint8_t>& answers);

  // A block for the device as it goes on the wire: 0xFF doubled, and outside binary mode a
  // CR not followed by LF within the block becomes CR NUL.
  std::vector<std::uint8_t> Transmit(std::span<const std::uint8_t> block) const;

  bool binary() const { return binary_; }

 private:
  enum class State { kData, kIac, kOption, kSubOption, kSubData, kSubIac };

  void Answer(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& answers);

  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  bool sub_terminal_type_ = false;
  bool binary_ = false;
  bool after_cr_ = false;
};

}  // namespace corvent::dispenser
