/*
 * Pins down what TelnetFilter passes on, answers and sends, byte for byte. One table drives
 * Receive: each vector goes through a filter in one call and through a second one a byte at a
 * time, and both runs must give the same data and answers. The other table drives Transmit, whose
 * output depends on the binary mode that an earlier Receive negotiated.
 */
#include "dispenser/telnet_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvent::dispenser {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reply to a terminal type request: IAC SB, option 0x18, a 0x00, the five letters without a
// terminating NUL, then IAC SE, 11 bytes in all.
Bytes Vt100Answer() {
  Bytes answer = {0xFF, 0xFA, 0x18, 0x00};
  for (const char c : std::string("vt100")) answer.push_back(static_cast<std::uint8_t>(c));
  answer.insert(answer.end(), {0xFF, 0xF0});
  return answer;
}

struct ReceiveCase {
  const char* name;
  Bytes in;
  Bytes data;
  Bytes answers;
  // WILL or DO for option 0x00 turns binary mode on; a later WONT or DONT for it turns the mode
  // off.
  bool binary_after;
};

// In the escaped IAC vector, FF FF is payload, so the F0 after it is payload too; only the later
// FF F0 ends the subnegotiation, and 0x43 comes out as data.
const ReceiveCase kReceiveCases[] = {
    {"plain data", {0x41, 0x06, 0x23}, {0x41, 0x06, 0x23}, {}, false},
    {"IAC IAC is one 0xFF", {0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0x42}, {}, false},
    {"DO terminal type", {0xFF, 0xFD, 0x18}, {}, {0xFF, 0xFB, 0x18}, false},
    {"DO binary", {0xFF, 0xFD, 0x00}, {}, {0xFF, 0xFB, 0x00}, true},
    {"DO other", {0xFF, 0xFD, 0x1F}, {}, {0xFF, 0xFC, 0x1F}, false},
    {"WILL binary", {0xFF, 0xFB, 0x00}, {}, {0xFF, 0xFD, 0x00}, true},
    {"WILL echo, WILL suppress go-ahead",
     {0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03},
     {},
     {0xFF, 0xFD, 0x01, 0xFF, 0xFD, 0x03},
     false},
    {"WILL other", {0xFF, 0xFB, 0x05}, {}, {0xFF, 0xFE, 0x05}, false},
    {"WONT binary ends binary mode",
     {0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x00},
     {},
     {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00},
     false},
    {"DONT binary ends binary mode",
     {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00},
     {},
     {0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x00},
     false},
    {"WONT, DONT other",
     {0xFF, 0xFC, 0x07, 0xFF, 0xFE, 0x08},
     {},
     {0xFF, 0xFE, 0x07, 0xFF, 0xFC, 0x08},
     false},
    {"terminal type subnegotiation",
     {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0},
     {},
     Vt100Answer(),
     false},
    {"other subnegotiation is dropped",
     {0x41, 0xFF, 0xFA, 0x1F, 0x00, 0x50, 0xFF, 0xF0, 0x42},
     {0x41, 0x42},
     {},
     false},
    {"escaped IAC inside a subnegotiation does not end it",
     {0xFF, 0xFA, 0x1F, 0xFF, 0xFF, 0xF0, 0xFF, 0xF0, 0x43},
     {0x43},
     {},
     false},
    {"IAC with another command drops both", {0xFF, 0xF1, 0x41, 0xFF, 0xF9}, {0x41}, {}, false},
    {"CR NUL is CR", {0x0D, 0x00, 0x41}, {0x0D, 0x41}, {}, false},
    {"CR LF stays", {0x0D, 0x0A}, {0x0D, 0x0A}, {}, false},
    {"NUL not after CR stays", {0x00, 0x0D, 0x41, 0x00}, {0x00, 0x0D, 0x41, 0x00}, {}, false},
    {"CR NUL stays in binary mode",
     {0xFF, 0xFB, 0x00, 0x0D, 0x00},
     {0x0D, 0x00},
     {0xFF, 0xFD, 0x00},
     true},
};

TEST(TelnetFilter, ReceivesEachVectorWholeAndByteByByte) {
  for (const auto& c : kReceiveCases) {
    TelnetFilter whole;
    Bytes data;
    Bytes answers;
    whole.Receive(c.in, data, answers);
    EXPECT_EQ(data, c.data) << c.name;
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(whole.binary(), c.binary_after) << c.name;

    TelnetFilter split;
    // Shared by all the calls, so Receive has to append to its outputs, not replace them.
    Bytes split_data;
    Bytes split_answers;
    // One-byte spans cut through every command, escape pair and CR NUL, so the filter must carry
    // its parsing state from call to call.
    for (const std::uint8_t byte : c.in) {
      split.Receive(std::span(&byte, 1), split_data, split_answers);
    }
    EXPECT_EQ(split_data, c.data) << c.name << ", byte by byte";
    EXPECT_EQ(split_answers, c.answers) << c.name << ", byte by byte";
  }
}

TEST(TelnetFilter, TransmitsEscapedForTheLink) {
  const struct {
    const char* name;
    bool binary;
    Bytes block;
    // A CR at the end of a block counts as lone: 0D 41 0D goes out as 0D 00 41 0D 00.
    Bytes wire;
  } cases[] = {
      {"a frame is unchanged", false, {0x01, 0x42}, {0x01, 0x42}},
      {"0xFF is doubled", false, {0x41, 0xFF}, {0x41, 0xFF, 0xFF}},
      {"lone CR gets NUL", false, {0x0D, 0x41, 0x0D}, {0x0D, 0x00, 0x41, 0x0D, 0x00}},
      {"CR LF stays", false, {0x0D, 0x0A}, {0x0D, 0x0A}},
      {"binary: CR stays", true, {0x0D, 0x41}, {0x0D, 0x41}},
      {"binary: 0xFF is still doubled", true, {0xFF}, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    TelnetFilter filter;
    // Transmit takes no mode argument, so the filter is put into binary mode as a peer would do
    // it, by IAC WILL binary; the answer is not looked at here.
    if (c.binary) {
      Bytes data;
      Bytes answers;
      const Bytes will_binary = {0xFF, 0xFB, 0x00};
      filter.Receive(will_binary, data, answers);
    }
    EXPECT_EQ(filter.Transmit(c.block), c.wire) << c.name;
  }
}

}  // namespace
}  // namespace corvent::dispenser
