// Feeds arbitrary device bytes to the Telnet filter, whole and in pieces: the result must not
// depend on where receptions split, data never outgrows the input, every answer is a whole
// Telnet command, and a block sent by Transmit reads back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dispenser/telnet_filter.h"

namespace {

using corvent::dispenser::TelnetFilter;
using Bytes = std::vector<std::uint8_t>;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Answers are IAC verb option triples, or the terminal-type subnegotiation.
void CheckAnswers(const Bytes& answers) {
  static const Bytes kTerminalType = {
      TelnetFilter::kIac, TelnetFilter::kSb, 24, 0, 'v', 't', '1', '0', '0',
      TelnetFilter::kIac, TelnetFilter::kSe};
  std::size_t i = 0;
  while (i < answers.size()) {
    Check(answers[i] == TelnetFilter::kIac && i + 2 < answers.size());
    const std::uint8_t verb = answers[i + 1];
    if (verb == TelnetFilter::kSb) {
      Check(answers.size() - i >= kTerminalType.size() &&
            std::equal(kTerminalType.begin(), kTerminalType.end(), answers.begin() + i));
      i += kTerminalType.size();
      continue;
    }
    Check(verb == TelnetFilter::kDo || verb == TelnetFilter::kDont || verb == TelnetFilter::kWill ||
          verb == TelnetFilter::kWont);
    i += 3;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  TelnetFilter whole;
  Bytes whole_data, whole_answers;
  whole.Receive(input, whole_data, whole_answers);
  Check(whole_data.size() <= input.size());
  CheckAnswers(whole_answers);

  TelnetFilter pieces;
  Bytes pieces_data, pieces_answers;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    pieces.Receive(input.subspan(at, std::min(piece, input.size() - at)), pieces_data,
                   pieces_answers);
  }
  Check(pieces_data == whole_data);
  Check(pieces_answers == whole_answers);
  Check(pieces.binary() == whole.binary());

  // What a fresh link sends, a fresh link reads back as the same bytes.
  TelnetFilter sender, receiver;
  const Bytes wire = sender.Transmit(input);
  Bytes echoed, echo_answers;
  receiver.Receive(wire, echoed, echo_answers);
  Check(std::equal(echoed.begin(), echoed.end(), input.begin(), input.end()));
  Check(echo_answers.empty());
  return 0;
}
