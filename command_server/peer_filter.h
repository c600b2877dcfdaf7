// Which peers may use the kiosk's HTTP server: the address list a site gives ("ADDR[/PREFIX]"
// items joined by commas, IPv4 or IPv6) and whether a peer's address falls in it. Pure: text
// and addresses in, answers out.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvent::command_server {

struct IpAddress {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4
  bool operator==(const IpAddress&) const = default;
};

struct AddressRange {
  IpAddress address;  // host bits beyond the prefix are zero
  int prefix = 32;    // bits that must match: up to 32 for IPv4, 128 for IPv6
  bool operator==(const AddressRange&) const = default;
};

struct AllowList {
  std::vector<AddressRange> ranges;
  // Empty when the text was read; otherwise what is wrong with it, in one line.
  std::string problem;
};

// An address alone is a range of that one address; an address with host bits beyond its
// prefix is taken as its network. No spaces, no empty items, no IPv6 zone.
AllowList ParseAllowList(std::string_view text);

// The address of a socket's peer or own end. An IPv4 address mapped into IPv6 comes back as
// IPv4, so one list serves both kinds of socket. None for another family or a short length.
std::optional<IpAddress> AddressOf(const sockaddr* address, socklen_t length);

bool InRange(const IpAddress& address, const AddressRange& range);
bool InAny(const IpAddress& address, const std::vector<AddressRange>& ranges);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const IpAddress& address);

// Dotted quad for IPv4, the usual short form for IPv6.
std::string AddressText(const IpAddress& address);

}  // namespace corvent::command_server
