// Percent-decoding and parameter items over arbitrary bytes, checked against a plain model of
// the rule, and against encoding: every byte but NUL written as an escape decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_server/request_reader.h"

namespace {

using corvent::command_server::DecodeParams;
using corvent::command_server::PercentDecode;

void Check(bool condition) {
  if (!condition) std::abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and up to two characters after it: a value of 1 to 255 becomes that byte, anything
// else is dropped with the "%".
std::string ModelDecode(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const std::string_view digits = text.substr(i + 1, 2);
    i += 1 + digits.size();
    int value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      ok = ok && Hex(c) >= 0;
      if (ok) value = value * 16 + Hex(c);
    }
    if (ok && value != 0) out += static_cast<char>(value);
  }
  return out;
}

std::string Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = PercentDecode(text);
  Check(decoded == ModelDecode(text));

  std::string without_nul(text);
  std::erase(without_nul, '\0');
  Check(PercentDecode(Encode(text)) == without_nul);

  const std::vector<std::string> items = DecodeParams(text);
  if (text.empty()) {
    Check(items.empty());
  } else {
    std::size_t start = 0, index = 0;
    for (;; ++index) {
      const std::size_t amp = text.find('&', start);
      std::string item(text.substr(start, amp == std::string_view::npos ? amp : amp - start));
      for (char& c : item) c = c == '+' ? ' ' : c;
      Check(index < items.size() && items[index] == ModelDecode(item));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    Check(items.size() == index + 1);
  }
  return 0;
}
