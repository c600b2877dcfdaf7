// ASCII-only case rules: protocol words compare the same whatever the process locale.
#pragma once

#include <string>
#include <string_view>

namespace corvent {

constexpr char AsciiUpper(char c) {
  // Bytes outside a to z, those of UTF-8 sequences included, come back unchanged; 'q' gives 'Q'.
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiUpperCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

inline std::string AsciiLowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Folding keeps lengths, so unequal sizes settle the answer first, and the loop may then index b
  // by a's size without running past its end.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace corvent
