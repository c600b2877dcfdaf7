/*
 * Reduces addresses to their origin and decides by it which pages may be shown. Split does the
 * parsing for both OriginOf and ParseOriginList, and the PagePolicy constructor adds the home
 * origin to the list for top pages and to the one for room-card requests. ContentRules turns both
 * lists into the engine's rule text, while AllowsTopPage answers from the first alone, so the two
 * must keep agreeing on top pages. NoteRefusedPage changes no verdict: it counts and rations
 * journal lines.
 */
#include "kiosk/page_policy.h"

#include <utility>

#include "command_server/routes.h"
#include "common/ascii.h"

namespace corvent::kiosk {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Scheme, host and port of an http(s) address, with where the origin ends in `url`.
struct Parts {
  std::string origin;
  std::size_t end = 0;
  // Recorded rather than refused, because the two callers differ: OriginOf ignores a login,
  // ParseOriginList rejects the item.
  bool has_login = false;
};

std::optional<Parts> Split(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = AsciiLowerCopy(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  Parts parts;
  parts.end = end;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.has_login = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the "]":
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // Checking after each digit keeps `number` from overflowing: it enters every step at 65535 or
  // less. An empty port, as after a bare ":", passes and means the default; 0 is refused.
  unsigned number = 0;
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 65535) return std::nullopt;
  }
  if (!port.empty() && number == 0) return std::nullopt;
  const unsigned default_port = scheme == "http" ? 80 : 443;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "…" + std::string.
  parts.origin.append(scheme).append("://").append(AsciiLowerCopy(host));
  // Writing the port back from the number drops leading zeros, so ":08080" and ":8080" give one
  // origin, and ":0443" vanishes under https.
  if (!port.empty() && number != default_port)
    parts.origin.append(":").append(std::to_string(number));
  return parts;
}

// The text as a content-blocker pattern that matches it literally.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The closing class demands that the origin end there. Without it the pattern for the host
// a.example would also match a.example.net, or the same host on another port.
std::string OriginPattern(const std::string& origin) {
  std::string pattern = "^";
  return pattern.append(Literal(origin)).append("[/?#]");
}

// Also doubles the backslashes Literal has put in, so that the engine's JSON reader gives back the
// pattern unchanged: "\." travels as "\\.".
std::string Json(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string PatternList(const std::vector<std::string>& origins) {
  std::string out = "[";
  for (const auto& origin : origins) {
    if (out.size() > 1) out += ",";
    out += Json(OriginPattern(origin));
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
  auto parts = Split(url);
  if (!parts) return std::nullopt;
  return std::move(parts->origin);
}

std::string RoomCardPattern() {
  constexpr std::string_view kEscapes = "(%[^?#]?[^?#]?)*";
  std::string pattern = "^[a-z][a-z0-9+.-]*://[^/?#]*/";
  pattern.append(kEscapes).append("/?");
  // For a letter r this adds a class that takes "r" or "%", then up to two hex digits, so both "r"
  // and "%72" match. The brackets also make a "." stand for itself.
  for (char c : std::string_view(command_server::kRoomCardDocument).substr(1)) {
    pattern.append(kEscapes).append("[").append(1, AsciiLower(c)).append("%][0-9a-f]?[0-9a-f]?");
  }
  return pattern;
}

OriginList ParseOriginList(std::string_view text) {
  OriginList list;
  std::size_t at = 0;
  while (true) {
    const auto comma = text.find(',', at);
    const std::string_view item =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const auto parts = Split(item);
    const std::string_view rest = parts ? item.substr(parts->end) : std::string_view();
    if (!parts || parts->has_login || (!rest.empty() && rest != "/")) {
      // One bad item fails the whole list, and what was read before it is cleared, so a caller
      // never gets half a list. An empty item fails too: empty text and a trailing comma are both
      // refused.
      list.origins.clear();
      std::string problem(1, '"');
      problem.append(item).append(
          "\" is not an http or https origin (such as http://resv2.example.lan:9922)");
      list.problem = std::move(problem);
      return list;
    }
    list.origins.push_back(parts->origin);
    if (comma == std::string_view::npos) return list;
    at = comma + 1;
  }
}

PagePolicy::PagePolicy(std::string_view home_url, std::vector<std::string> page_origins,
                       std::vector<std::string> dispense_origins)
    : page_origins_(std::move(page_origins)), dispense_origins_(std::move(dispense_origins)) {
  if (auto home = OriginOf(home_url)) {
    page_origins_.insert(page_origins_.begin(), *home);
    dispense_origins_.insert(dispense_origins_.begin(), *home);
  }
}

bool PagePolicy::AllowsTopPage(std::string_view uri) const {
  if (uri == "about:blank") return true;
  const auto origin = OriginOf(uri);
  if (!origin) return false;
  for (const auto& allowed : page_origins_)
    if (*origin == allowed) return true;
  return false;
}

std::string PagePolicy::ContentRules() const {
  // Later rules win: every top page is blocked, then the allowed ones are let through again;
  // the room-card rule comes last, so that nothing lets it through.
  std::string rules = R"([{"trigger":{"url-filter":".*","resource-type":["top-document"]},)"
                      R"("action":{"type":"block"}})";
  // The same exception as in AllowsTopPage, anchored at both ends so that only the exact address
  // passes.
  std::vector<std::string> allowed_pages = {"^about:blank$"};
  for (const auto& origin : page_origins_) allowed_pages.push_back(OriginPattern(origin));
  for (const auto& pattern : allowed_pages) {
    rules += R"(,{"trigger":{"url-filter":)" + Json(pattern) +
             R"(,"resource-type":["top-document"]},"action":{"type":"ignore-previous-rules"}})";
  }
  // No resource type is named here, so the rule covers requests of every kind, not just top pages;
  // a frame whose address matches a dispense origin is exempt.
  rules += R"(,{"trigger":{"url-filter":)" + Json(RoomCardPattern()) + R"(,"unless-frame-url":)" +
           PatternList(dispense_origins_) + R"(},"action":{"type":"block"}}])";
  return rules;
}

std::optional<std::string> PagePolicy::NoteRefusedPage(std::string_view uri,
                                                       Clock::time_point now) {
  ++refused_pages_;
  std::string origin;
  if (auto http = OriginOf(uri)) {
    origin = std::move(*http);
  } else {
    // With no origin to name, the scheme alone stands in: all "data:" pages share one throttle
    // key, and nothing after the colon reaches the journal.
    const auto colon = uri.find(':');
    origin = colon == std::string_view::npos ? std::string("(no scheme)")
                                             : AsciiLowerCopy(uri.substr(0, colon + 1));
  }
  if (!throttle_.Due(origin, now)) return std::nullopt;
  std::string line = "Page of ";
  return line.append(origin).append(
      " refused: guests see only the home address's origin and those of --allow-pages");
}

}  // namespace corvent::kiosk
