#include "command_server/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "command_server/request_reader.h"
#include "command_server/response_writer.h"

namespace corvent::command_server {
namespace {

using Clock = std::chrono::steady_clock;

// On the connection thread's stack, which is kept small.
constexpr std::size_t kReadChunkBytes = 8 * 1024;
// A response buffer larger than this is let go after use rather than kept by its thread.
// Tuning: see bench/README.md, "Response buffer kept by its thread".
constexpr std::size_t kKeptResponseBytes = 64 * 1024;

// False when the deadline passes first or the descriptor fails. Looks once more when the
// deadline has passed, so what is already there is still taken.
bool WaitUntilReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left <= 0) return false;
  }
}

enum class ReadResult { kData, kEnd, kFailed };

// Looks before it reads, unless told the bytes are there: the next piece of a request and the
// client's close after the response mostly come a moment after the server is ready for them,
// so reading first would mostly cost a read that finds nothing.
ReadResult ReadSome(int fd, char* buffer, std::size_t size, Clock::time_point deadline,
                    std::size_t& got, bool look_first = true) {
  while (true) {
    if (look_first && !WaitUntilReady(fd, POLLIN, deadline)) return ReadResult::kFailed;
    look_first = true;
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEnd;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kFailed;
  }
}

bool SendAll(int fd, std::string_view bytes, int flags, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitUntilReady(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

// Closing with unread input would make the kernel answer with a reset that can destroy the
// response still on its way; so the sending side ends first and what the client still sends
// is read and dropped, within bounds. `drained` counts what was read of it already.
void EndGracefully(int fd, const ConnectionLimits& limits, char* buffer, std::size_t size,
                   std::size_t drained = 0) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + limits.drain_time;
  while (drained < limits.max_drain_bytes) {
    std::size_t got = 0;
    if (ReadSome(fd, buffer, size, deadline, got) != ReadResult::kData) return;
    drained += got;
  }
}

}  // namespace

void ServeConnection(int fd, const std::string& remote_ip, const CommandGetHandler& handler,
                     const ConnectionLimits& limits, const std::atomic<bool>& stopping,
                     Clock::time_point accepted) {
  const auto request_deadline = accepted + limits.request_time;
  RequestReader reader(limits.request);
  char buffer[kReadChunkBytes];
  // The server hands a connection over once its first bytes are there.
  bool first_read = true;
  while (reader.status() == RequestReader::Status::kNeedMore) {
    std::size_t got = 0;
    const auto result = ReadSome(fd, buffer, sizeof buffer, request_deadline, got,
                                 !std::exchange(first_read, false));
    if (result == ReadResult::kData) {
      reader.Feed(std::string_view(buffer, got));
    } else if (result == ReadResult::kEnd && !stopping) {
      reader.FeedEnd();
    } else {
      break;
    }
  }
  if (stopping) return;
  if (reader.status() != RequestReader::Status::kComplete) {
    EndGracefully(fd, limits, buffer, sizeof buffer);
    return;
  }

  RequestInfo request = reader.TakeRequest();
  request.remote_ip = remote_ip;
  ResponseInfo response;
  try {
    handler(request, response);
  } catch (const std::exception& failure) {
    SetHandlerFailure(response, failure.what());
  } catch (...) {
    SetHandlerFailure(response, {});
  }

  // One buffer per thread: a thread serves one connection after another, and each response
  // reuses the room the one before it left.
  thread_local std::string out;
  WriteResponse(response, request.command, out);
  const bool sent = SendAll(fd, out, 0, Clock::now() + limits.response_time);
  if (out.capacity() > kKeptResponseBytes) std::string().swap(out);
  if (!sent) return;
  // A client that sent nothing beyond its request has nothing for a reset to be made of: the
  // caller's close sends the rest of the response and the end, and this thread is free at once
  // instead of sleeping until the client closes too. Anything more is drained as before.
  // Tuning: see bench/README.md, "Close without waiting for the client".
  const ssize_t more = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (more > 0) EndGracefully(fd, limits, buffer, sizeof buffer, static_cast<std::size_t>(more));
}

}  // namespace corvent::command_server
