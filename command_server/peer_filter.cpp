/*
 * Turns an address list into ranges and tests peer addresses against them. ParseAllowList cuts the
 * text at commas and stores each item as an address with its prefix length, host bits cleared.
 * AddressOf brings a socket address into the same IpAddress form, and InAny then compares the
 * leading bits range by range. IPv4 addresses leave the last 12 bytes zero, which equality relies
 * on because it compares all 16.
 */
#include "command_server/peer_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace corvent::command_server {
namespace {

int FullPrefix(int family) { return family == AF_INET ? 32 : 128; }

std::optional<IpAddress> ParseAddress(const std::string& text) {
  IpAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::optional<int> ParsePrefix(std::string_view text, int most) {
  // Three digits at most keep the value under 1000, so the sum cannot overflow. Leading zeros
  // pass: "024" is 24.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

// Compares whole bytes first, then the leading bits of the next one. A prefix of 20 compares 2
// bytes, then 4 bits under the mask 0xF0.
bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                   int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Without this return a prefix of 128 would index byte 16, past the end of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void ClearHostBits(AddressRange& range) {
  const int size = range.address.family == AF_INET ? 4 : 16;
  for (int bit = range.prefix; bit < size * 8; ++bit) {
    range.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
}

}  // namespace

AllowList ParseAllowList(std::string_view text) {
  AllowList list;
  if (text.empty()) {
    list.problem = "empty; give addresses such as 192.0.2.10 or 192.0.2.0/24, joined by commas";
    return list;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Also catches a trailing comma: start then equals the text's length, and substr gives an
    // empty item.
    if (item.empty()) {
      // A problem anywhere drops the ranges already read, so a list is never returned half filled.
      list.ranges.clear();
      list.problem = "an empty item; join addresses with single commas";
      return list;
    }
    const std::size_t slash = item.find('/');
    const std::string address_text(item.substr(0, slash));
    const auto address = ParseAddress(address_text);
    if (!address) {
      list.ranges.clear();
      list.problem = "\"" + address_text + "\" is not an IPv4 or IPv6 address";
      return list;
    }
    // The full prefix serves an item without a slash, and is the upper bound for ParsePrefix when
    // there is one.
    AddressRange range{*address, FullPrefix(address->family)};
    if (slash != std::string_view::npos) {
      const auto prefix = ParsePrefix(item.substr(slash + 1), range.prefix);
      if (!prefix) {
        list.ranges.clear();
        list.problem = "\"" + std::string(item) + "\" has no prefix length from 0 to " +
                       std::to_string(range.prefix);
        return list;
      }
      range.prefix = *prefix;
    }
    ClearHostBits(range);
    list.ranges.push_back(range);
    if (comma == std::string_view::npos) return list;
    start = comma + 1;
  }
}

std::optional<IpAddress> AddressOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  IpAddress result;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    // Copying into a local structure avoids reading through a pointer of another type or
    // alignment; the length was checked first.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(result.bytes.data(), &in.sin_addr, 4);
    return result;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(result.bytes.data(), in6.sin6_addr.s6_addr + 12, 4);
    } else {
      result.family = AF_INET6;
      std::memcpy(result.bytes.data(), in6.sin6_addr.s6_addr, 16);
    }
    return result;
  }
  return std::nullopt;
}

bool InRange(const IpAddress& address, const AddressRange& range) {
  return address.family == range.address.family &&
         PrefixMatches(address.bytes, range.address.bytes, range.prefix);
}

bool InAny(const IpAddress& address, const std::vector<AddressRange>& ranges) {
  for (const auto& range : ranges) {
    if (InRange(address, range)) return true;
  }
  return false;
}

bool IsLoopback(const IpAddress& address) {
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

std::string AddressText(const IpAddress& address) {
  // Zeroed, so the result is an empty string if the conversion fails.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace corvent::command_server
