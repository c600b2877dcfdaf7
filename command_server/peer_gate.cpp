/*
 * Decides whether an accepted connection is served and journals refusals. Admits tries the allowed
 * ranges, then FromThisMachine, which goes from the loopback test to the socket's own end to a
 * walk over the interfaces. A peer that passes none of these goes to NoteRefusal, where a throttle
 * shared by the connection threads limits the lines.
 */
#include "command_server/peer_gate.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <utility>

#include "common/time_stamp.h"

namespace corvent::command_server {

PeerGate::PeerGate(std::vector<AddressRange> allowed,
                   std::function<bool(const IpAddress&)> is_own_address,
                   std::function<void(const std::string&)> journal)
    : allowed_(std::move(allowed)),
      is_own_address_(std::move(is_own_address)),
      journal_(std::move(journal)) {}

bool PeerGate::Admits(int socket, const sockaddr& peer, socklen_t length, Clock::time_point now) {
  const auto address = AddressOf(&peer, length);
  // A peer whose address cannot be read is refused without a journal line, as there is no address
  // to name.
  if (!address) return false;
  // The cheap answers first: the kiosk's own browser comes over loopback.
  if (InAny(*address, allowed_) || FromThisMachine(socket, *address)) return true;
  try {
    NoteRefusal(*address, now);
  } catch (const std::exception&) {
    // Out of memory for the note: the peer is refused all the same.
  }
  return false;
}

bool PeerGate::FromThisMachine(int socket, const IpAddress& peer) const {
  if (IsLoopback(peer)) return true;
  // A connection between two ends of this machine usually has the same address at both.
  sockaddr_storage own{};
  socklen_t own_length = sizeof own;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
    const auto local = AddressOf(reinterpret_cast<const sockaddr*>(&own), own_length);
    if (local && *local == peer) return true;
  }
  // Covers a connection from one of the machine's addresses to another, where the two ends differ.
  return is_own_address_ && is_own_address_(peer);
}

void PeerGate::NoteRefusal(const IpAddress& peer, Clock::time_point now) {
  const std::string text = AddressText(peer);
  {
    // The lock ends with this block, so a slow journal write does not hold up other refusals.
    std::lock_guard lock(mutex_);
    if (!throttle_.Due(text, now)) return;
  }
  if (journal_) {
    journal_("HTTP connection from " + text +
             " refused: only this machine and the addresses of --allow-from may ask for a room "
             "card");
  }
}

bool PeerGate::IsOwnAddress(const IpAddress& address) {
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the address counts as not the machine's own.
  if (::getifaddrs(&list) != 0) return false;
  // The loop ends through this flag instead of returning, so the list is freed on each path.
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface entry may carry no address.
    if (entry->ifa_addr == nullptr) continue;
    // getifaddrs gives no lengths, so the family decides. Families other than IPv4 and IPv6 get a
    // length too, but AddressOf turns them down.
    const socklen_t length =
        entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const auto own = AddressOf(entry->ifa_addr, length);
    found = own && *own == address;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace corvent::command_server
