// What the kiosk's browser may show and who in it may ask for a room card. Guests stay inside
// the reservation application: a top page may come only from the home address's origin and
// the origins a site adds (a second host of the application). Frames may come from anywhere
// (payment forms and their card issuers' steps cannot be listed in advance), but a request for
// the room-card document made for a document that is not of the home origin, nor of an origin
// the site allows to dispense, is refused inside the browser engine, whatever it carries or
// leaves out. Pure: the engine gets the rules as content-blocker text, and tells back which
// top pages it refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/journal_throttle.h"

namespace corvent::kiosk {

// The origin of an http or https address, as the engine writes it: "scheme://host[:port]",
// scheme and host in lower case, the scheme's default port left out. None for any other
// scheme, or an address with no host or a port that is not a number from 1 to 65535.
std::optional<std::string> OriginOf(std::string_view url);

// A site's list of origins, joined by commas ("http://a.example:9922,https://b.example").
// Each item is an origin alone (a trailing "/" is allowed): no path, query, fragment or login.
struct OriginList {
  std::vector<std::string> origins;  // as OriginOf gives them
  std::string problem;               // empty when the whole list was read
};
OriginList ParseOriginList(std::string_view text);

// The content-blocker pattern of every address whose path the command server reads as the
// room-card document. The server ignores letter case and decodes percent escapes: a "%" takes
// up to two characters with it, and one that gives no byte is dropped whole, so each character
// may come as an escape and any number of such escapes may stand between them. The pattern
// cannot say "or", so it matches a little more than that, which costs foreign frames only
// paths that look like this one.
std::string RoomCardPattern();

class PagePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kJournalInterval{1};
  static constexpr std::size_t kMaxRememberedOrigins = 1024;

  // `home_url` must be an http or https address; the lists hold origins as OriginOf gives them.
  PagePolicy(std::string_view home_url, std::vector<std::string> page_origins,
             std::vector<std::string> dispense_origins);

  // Whether `uri` may be the top page: about:blank, or an address of an allowed origin.
  bool AllowsTopPage(std::string_view uri) const;

  // The rules for the engine's content blocker (its JSON form), which do the refusing.
  std::string ContentRules() const;

  // Counts a top page the engine refused; gives the journal line when one is due for its
  // origin (one per origin a minute). The line names the origin only: the rest of an address
  // may carry a guest's booking.
  std::optional<std::string> NoteRefusedPage(std::string_view uri, Clock::time_point now);
  std::uint64_t refused_pages() const { return refused_pages_; }

 private:
  std::vector<std::string> page_origins_;      // home's first
  std::vector<std::string> dispense_origins_;  // home's first
  std::uint64_t refused_pages_ = 0;
  JournalThrottle throttle_{kJournalInterval, kMaxRememberedOrigins};
};

}  // namespace corvent::kiosk
