// Loopback clients and process measurements for the load and fault tests. Every wait is
// bounded and ends as soon as its condition holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvent::load {

using namespace std::chrono_literals;

// One client socket on 127.0.0.1; closed with the object.
class Client {
 public:
  Client() = default;
  explicit Client(std::uint16_t port);  // connects; connected() tells whether it did
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False once the server has stopped taking bytes (closed or reset).
  bool Send(std::string_view bytes);
  void EndSending();  // the client's half-close
  // Everything the server sends until it closes, reading at most `limit` long. `closed`
  // tells whether the close came within that time.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr);

 private:
  int fd_ = -1;
};

// Sends a whole request, half-closes and reads the answer (empty when closed unanswered).
std::string Exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds limit = 20s);

// A response is whole when its header block ends and the body has Content-Length bytes (none
// without the header).
bool IsWholeResponse(std::string_view response);
int StatusOf(std::string_view response);  // 0 when there is no status line

std::size_t ThreadCount();           // threads of this process
std::size_t ResidentKiB();           // VmRSS of this process
std::size_t OpenDescriptorCount();   // entries of /proc/self/fd

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace corvent::load
