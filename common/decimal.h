// Whole decimal numbers as the service manager writes them in the environment.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvent {

// The number `text` is, all of it, or none for a missing, empty or partly numeric text or one
// out of the type's range.
template <typename Number>
std::optional<Number> ParseDecimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  Number value{};
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || error != std::errc{} || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace corvent
