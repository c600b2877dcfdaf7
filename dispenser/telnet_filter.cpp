/*
 * Separates Telnet commands from data in received bytes and escapes data to be sent. Receive is a
 * state machine fed one byte at a time; its state outlives the call, so a command split between
 * two reads is still recognised. Answer writes the replies to option requests and sets binary_,
 * which both Receive and Transmit consult for their handling of CR. The caller has to send the
 * collected answers itself.
 */
#include "dispenser/telnet_filter.h"

#include <string_view>
#include <utility>

namespace corvent::dispenser {

namespace {
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kNul = 0x00;
constexpr std::uint8_t kTerminalTypeIs = 0;
constexpr std::string_view kTerminalType = "vt100";
}  // namespace

void TelnetFilter::Receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& answers) {
  for (const std::uint8_t byte : in) {
    // True just for the byte directly after a CR, whatever that byte is. CR NUL A therefore gives
    // CR A, while a NUL after A stays data.
    const bool after_cr = std::exchange(after_cr_, false);
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kIac;
        } else if (byte == kNul && after_cr) {
          // the NUL of CR NUL; after_cr_ is only set outside binary mode
        } else {
          data.push_back(byte);
          after_cr_ = byte == kCr && !binary_;
        }
        break;
      case State::kIac:
        if (byte == kIac) {
          data.push_back(kIac);
          state_ = State::kData;
        } else if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
          verb_ = byte;
          state_ = State::kOption;
        } else if (byte == kSb) {
          state_ = State::kSubOption;
        } else {
          state_ = State::kData;  // a command without an option: dropped
        }
        break;
      case State::kOption:
        Answer(verb_, byte, answers);
        state_ = State::kData;
        break;
      case State::kSubOption:
        // Only this first byte is remembered, as a flag; the rest is skipped unstored, so a long
        // subnegotiation takes no memory.
        sub_terminal_type_ = byte == kOptionTerminalType;
        state_ = byte == kIac ? State::kSubIac : State::kSubData;
        break;
      case State::kSubData:
        if (byte == kIac) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        if (byte == kSe) {
          if (sub_terminal_type_) {
            answers.insert(answers.end(), {kIac, kSb, kOptionTerminalType, kTerminalTypeIs});
            answers.insert(answers.end(), kTerminalType.begin(), kTerminalType.end());
            answers.insert(answers.end(), {kIac, kSe});
          }
          sub_terminal_type_ = false;
          state_ = State::kData;
        } else {
          state_ = State::kSubData;  // IAC IAC or a stray command inside the subnegotiation
        }
        break;
    }
  }
}

// Appends three bytes for each request. An offer (kWill) of option 3 is answered with kDo 3, one
// of option 5 with kDont 5.
void TelnetFilter::Answer(std::uint8_t verb, std::uint8_t option,
                          std::vector<std::uint8_t>& answers) {
  std::uint8_t reply = 0;
  switch (verb) {
    case kWill:
      if (option == kOptionBinary) binary_ = true;
      reply = (option == kOptionBinary || option == 1 || option == 3) ? kDo : kDont;
      break;
    case kWont:
      if (option == kOptionBinary) binary_ = false;
      reply = kDont;
      break;
    case kDo:
      if (option == kOptionBinary) binary_ = true;
      reply = (option == kOptionBinary || option == kOptionTerminalType) ? kWill : kWont;
      break;
    default:  // kDont
      if (option == kOptionBinary) binary_ = false;
      reply = kWont;
      break;
  }
  answers.insert(answers.end(), {kIac, reply, option});
}

// The result can be twice as long as the block. Outside binary mode CR LF passes unchanged and CR
// A becomes CR NUL A. Each block is looked at alone: a CR in last place gets its NUL at once, so a
// CR LF pair has to come in one block.
std::vector<std::uint8_t> TelnetFilter::Transmit(std::span<const std::uint8_t> block) const {
  std::vector<std::uint8_t> out;
  out.reserve(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::uint8_t byte = block[i];
    out.push_back(byte);
    if (byte == kIac) {
      out.push_back(kIac);
    } else if (byte == kCr && !binary_ && (i + 1 == block.size() || block[i + 1] != kLf)) {
      out.push_back(kNul);
    }
  }
  return out;
}

}  // namespace corvent::dispenser
