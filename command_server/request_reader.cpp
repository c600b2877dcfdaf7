/*
 * Parses one HTTP request as a state machine fed with pieces of any size. Feed joins bytes into
 * lines for the request line and headers, then EndOfHeaders picks how the body ends: at a byte
 * count, at the client's close, or at once. Complete derives the document, query and parameters
 * from the collected parts, while Fail ends the parse early. Both set a final status together with
 * Phase::kDone, which stops the loop in Feed. The fields of request() are whole only after
 * Complete.
 */
#include "command_server/request_reader.h"

#include <algorithm>

#include "common/ascii.h"

namespace corvent::command_server {
namespace {

// Has to stay in lower case, since Complete compares it with a lower-cased copy.
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimSpaceAndTab(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Decimal digits; nullopt for a value over `max`.
std::optional<std::size_t> DigitsValue(std::string_view digits, std::size_t max) {
  // Checking after each digit keeps the value at or below max before the next multiplication, so a
  // long run of digits stops early instead of wrapping round. Leading zeros do no harm.
  std::size_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

RequestReader::RequestReader(RequestLimits limits) : limits_(limits) {}

RequestReader::Status RequestReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && status_ == Status::kNeedMore) {
    switch (phase_) {
      case Phase::kRequestLine:
      case Phase::kHeaders: {
        const std::size_t limit = phase_ == Phase::kRequestLine ? limits_.max_request_line_bytes
                                                                : limits_.max_header_line_bytes;
        const auto lf = bytes.find('\n');
        // Without an LF, lf is npos and the piece is all that is left.
        const auto piece = bytes.substr(0, lf);
        // One byte over the limit may still be the CR of the line end.
        if (line_.size() + piece.size() > limit + 1) {
          // With a limit of 8192, up to 8193 bytes are held. Testing before the append bounds
          // line_ even if no LF ever comes.
          Fail(Status::kCannotRead);
          break;
        }
        line_.append(piece);
        if (lf == std::string_view::npos) {
          bytes = {};
          break;
        }
        bytes.remove_prefix(lf + 1);
        // A moved-from string has an unspecified value, so the clear below is what makes the next
        // line start empty.
        std::string line = std::move(line_);
        line_.clear();
        // The CR is removed from the joined line, so CR and LF may arrive in separate pieces.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Settles the spare byte allowed above: 8193 bytes that did not end in CR are still too
        // long.
        if (line.size() > limit || line.find('\r') != std::string::npos) {
          Fail(Status::kCannotRead);
          break;
        }
        TakeLine(line);
        break;
      }
      case Phase::kBodyByLength: {
        // At least 1 here, since EndOfHeaders completes a length of 0 itself. With a length of 10
        // and 7 bytes held, a piece of 5 gives 3 to the body, and the other 2 are ignored.
        const std::size_t wanted = *content_length_ - request_.body.size();
        const auto piece = bytes.substr(0, wanted);
        request_.body.append(piece);
        bytes.remove_prefix(piece.size());
        if (request_.body.size() == *content_length_) Complete();
        break;
      }
      case Phase::kBodyUntilClose:
        if (request_.body.size() + bytes.size() > limits_.max_body_bytes) {
          Fail(Status::kCannotRead);
          break;
        }
        request_.body.append(bytes);
        bytes = {};
        break;
      case Phase::kDone:
        bytes = {};
        break;
    }
  }
  return status_;
}

// The client's close is a valid end only for a body read until close. Anywhere else the request
// was cut short and fails.
RequestReader::Status RequestReader::FeedEnd() {
  if (status_ != Status::kNeedMore) return status_;
  if (phase_ == Phase::kBodyUntilClose) {
    Complete();
  } else {
    Fail(Status::kCannotRead);
  }
  return status_;
}

void RequestReader::TakeLine(std::string_view line) {
  if (phase_ == Phase::kRequestLine) {
    TakeRequestLine(line);
  } else {
    TakeHeaderLine(line);
  }
}

void RequestReader::TakeRequestLine(std::string_view line) {
  // Kept before the checks and the upper-casing, so it shows the line as the client sent it.
  request_.raw_http_command = std::string(line);
  const auto first_space = line.find(' ');
  if (first_space == std::string_view::npos) {
    Fail(Status::kCannotRead);
    return;
  }
  request_.command = std::string(line.substr(0, first_space));
  std::transform(request_.command.begin(), request_.command.end(), request_.command.begin(),
                 AsciiUpper);
  // The method was upper-cased above, so "get" passes as GET.
  if (request_.command != "GET" && request_.command != "POST" && request_.command != "HEAD") {
    Fail(Status::kOtherMethod);
    return;
  }
  // The protocol version after the last space is not examined; with a single space the
  // target is empty.
  const auto last_space = line.rfind(' ');
  // The target runs from the first space to the last, so "GET /a b HTTP/1.1" gives "/a b".
  if (last_space > first_space) {
    target_ = std::string(line.substr(first_space + 1, last_space - first_space - 1));
  }
  phase_ = Phase::kHeaders;
}

void RequestReader::TakeHeaderLine(std::string_view line) {
  if (line.empty()) {
    EndOfHeaders();
    return;
  }
  // The empty line that ends the headers returns earlier and is not counted: with a limit of 100,
  // the 101st header fails.
  if (++header_lines_ > limits_.max_header_lines) {
    Fail(Status::kCannotRead);
    return;
  }
  const auto colon = line.find(':');
  // Folded lines and blanks inside names are refused rather than guessed at.
  if (colon == 0 || colon == std::string_view::npos ||
      line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
    Fail(Status::kCannotRead);
    return;
  }
  const auto name = line.substr(0, colon);
  const auto value = TrimSpaceAndTab(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "Content-Length")) {
    // Anything but digits (a sign, letters, nothing) gives no usable length, which the body
    // rule covers. A length over the limit, or two that mean different things, cannot be read.
    std::optional<std::size_t> length;
    if (AllDigits(value)) {
      length = DigitsValue(value, limits_.max_body_bytes);
      if (!length) {
        Fail(Status::kCannotRead);
        return;
      }
    }
    // The counter tells "no header yet" from "a header without a usable length", which both leave
    // content_length_ empty. "5" and "005" agree, as do two unusable values; "5" and "abc" do not.
    if (length_headers_ > 0 && length != content_length_) {
      Fail(Status::kCannotRead);
      return;
    }
    ++length_headers_;
    content_length_ = length;
  } else if (EqualsIgnoringCase(name, "Content-Type") && request_.content_type.empty()) {
    // The first value that is not empty is kept; later ones are ignored.
    request_.content_type = std::string(value);
  }
}

void RequestReader::EndOfHeaders() {
  if (content_length_) {
    // The reservation is bounded, because TakeHeaderLine refused lengths over max_body_bytes.
    request_.body.reserve(*content_length_);
    phase_ = Phase::kBodyByLength;
    // Has to complete here: Feed's loop runs only while bytes remain, and none need follow an
    // empty body.
    if (*content_length_ == 0) Complete();
  } else if (request_.command == "POST") {
    phase_ = Phase::kBodyUntilClose;
  } else {
    Complete();
  }
}

void RequestReader::Complete() {
  phase_ = Phase::kDone;
  status_ = Status::kComplete;

  const auto question = target_.find('?');
  // The target is split before decoding, so "%3F" becomes a question mark in the document and does
  // not start the query.
  std::string path = target_.substr(0, question);
  if (question != std::string::npos) request_.query = target_.substr(question + 1);
  std::replace(path.begin(), path.end(), '\\', '/');
  request_.document = PercentDecode(path);

  const auto& body = request_.body;
  const auto& query = request_.query;
  // A body "a=1" and a query "b=2" give "a=1&b=2", body first; the "&" is added only when both
  // have text.
  if (!body.empty() && !query.empty()) {
    request_.unparsed_params = body + "&" + query;
  } else {
    request_.unparsed_params = body.empty() ? query : body;
  }
  // The body counts towards params only with the form content type; otherwise the query alone is
  // decoded.
  request_.params = DecodeParams(AsciiLowerCopy(request_.content_type) == kFormContentType
                                     ? request_.unparsed_params
                                     : request_.query);
}

void RequestReader::Fail(Status status) {
  phase_ = Phase::kDone;
  status_ = status;
  line_.clear();
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Near the end of the text this holds one character or none. "%41" gives "A", a final "%4"
    // gives byte 4, and "%zz" disappears whole.
    const auto digits = text.substr(i + 1, 2);
    // Skips the digits whether or not they are valid; the loop's own step passes the "%".
    i += digits.size();
    int value = 0;
    bool is_hex = !digits.empty();
    for (char c : digits) {
      const int digit = HexValue(c);
      if (digit < 0) {
        is_hex = false;
        break;
      }
      value = value * 16 + digit;
    }
    // Two digits give at most 255, so the value fits one byte.
    if (is_hex && value > 0) out += static_cast<char>(value);
  }
  return out;
}

std::vector<std::string> DecodeParams(std::string_view source) {
  std::vector<std::string> items;
  // Without this return the loop would give one empty item for an empty source.
  if (source.empty()) return items;
  while (true) {
    const auto amp = source.find('&');
    // Empty items are kept: "a&&b" gives three, and a trailing "&" adds an empty last one.
    std::string item(source.substr(0, amp));
    // Has to come before decoding, so that "%2B" stays a plus: "a%2Bb+c" becomes "a+b c". Cutting
    // at "&" first likewise keeps "%26" inside its item.
    std::replace(item.begin(), item.end(), '+', ' ');
    items.push_back(PercentDecode(item));
    if (amp == std::string_view::npos) break;
    source.remove_prefix(amp + 1);
  }
  return items;
}

}  // namespace corvent::command_server
