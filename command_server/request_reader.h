// Reading one request from the bytes a client sends, in whatever pieces they arrive. Pure:
// bytes in, request fields out; no sockets.
//
// Lines end at LF, with one optional CR before it; any other CR in the request line or a
// header line makes the request unreadable, since what it means differs between readers.
// The body is Content-Length bytes. Without a usable length (no header, or a value that is not
// all digits: negative, empty, "abc") a POST takes everything until the client closes its side
// and any other request has no body. A missing request line target, a malformed header line,
// a Content-Length over the body limit or two that differ make the request unreadable, as
// does going over any other limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_server/limits.h"
#include "command_server/request_response.h"

namespace corvent::command_server {

class RequestReader {
 public:
  enum class Status {
    kNeedMore,    // the request is not complete yet
    kComplete,    // request() holds the fields
    kCannotRead,  // close without a response
    kOtherMethod  // not GET, POST or HEAD: close without a response
  };

  explicit RequestReader(RequestLimits limits = {});

  // Takes the next bytes from the client. Once the status is final, further bytes are
  // ignored.
  Status Feed(std::string_view bytes);
  // The client closed its sending side.
  Status FeedEnd();
  Status status() const { return status_; }
  // Complete once status() is kComplete; remote_ip is the caller's to fill.
  const RequestInfo& request() const { return request_; }
  RequestInfo TakeRequest() { return std::move(request_); }

 private:
  enum class Phase { kRequestLine, kHeaders, kBodyByLength, kBodyUntilClose, kDone };

  void TakeLine(std::string_view line);
  void TakeRequestLine(std::string_view line);
  void TakeHeaderLine(std::string_view line);
  void EndOfHeaders();
  void Complete();
  void Fail(Status status);

  RequestLimits limits_;
  Status status_ = Status::kNeedMore;
  Phase phase_ = Phase::kRequestLine;
  std::string line_;  // the line read so far, without its LF
  std::size_t header_lines_ = 0;
  std::size_t length_headers_ = 0;
  std::optional<std::size_t> content_length_;  // the usable length, if any
  std::string target_;
  RequestInfo request_;
};

// A "%" and up to two characters after it become the byte they give in hexadecimal; a value
// of 0, or characters that are no hexadecimal number, are dropped with the "%".
std::string PercentDecode(std::string_view text);

// The items of a query or form body: cut at every "&", "+" to space, then percent-decoded.
// An empty source gives no items.
std::vector<std::string> DecodeParams(std::string_view source);

}  // namespace corvent::command_server
