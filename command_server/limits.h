// The bounds that keep one client from exhausting the kiosk. A request over any of them
// cannot be read: its connection is closed without a response.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvent::command_server {

// Both line bounds count the line without its line end.
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// From the accept to the last byte of the request.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{10000};
// For writing the whole response to a client that does not read it.
inline constexpr std::chrono::milliseconds kResponseTimeLimit{10000};
// After the response: what the client still sends is read and dropped, so that unread input
// does not turn the close into a reset, but only this much and for this long.
inline constexpr std::size_t kMaxDrainBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTimeLimit{1000};

// Requests answered whose log lines and room cards still wait for the main thread. Past this,
// new connections wait in the listen backlog until it has caught up, so a flood of requests
// faster than the main thread slows the clients instead of growing the kiosk's memory.
inline constexpr std::size_t kMaxRequestsAwaitingMainThread = 1000;
// The same hold by the bytes of those requests' log lines, so a flood of long requests is
// held sooner than a flood of short ones.
inline constexpr std::size_t kMaxLogBytesAwaitingMainThread = 4 * 1024 * 1024;

struct RequestLimits {
  std::size_t max_request_line_bytes = kMaxRequestLineBytes;
  std::size_t max_header_line_bytes = kMaxHeaderLineBytes;
  std::size_t max_header_lines = kMaxHeaderLines;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

struct ConnectionLimits {
  RequestLimits request;
  std::chrono::milliseconds request_time = kRequestTimeLimit;
  std::chrono::milliseconds response_time = kResponseTimeLimit;
  std::size_t max_drain_bytes = kMaxDrainBytes;
  std::chrono::milliseconds drain_time = kDrainTimeLimit;
};

}  // namespace corvent::command_server
