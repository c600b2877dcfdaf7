// A thread with a stack of a chosen size, otherwise used like std::thread: join or detach it
// before it is destroyed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace corvent::command_server {

class SizedThread {
 public:
  SizedThread() = default;
  // Throws std::system_error when the thread cannot be started.
  SizedThread(std::size_t stack_bytes, std::function<void()> body);
  ~SizedThread();  // std::terminate when still joinable, as std::thread does
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  bool joinable() const { return thread_.has_value(); }
  void join();
  void detach();

 private:
  std::optional<pthread_t> thread_;
};

}  // namespace corvent::command_server
