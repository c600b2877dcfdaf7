#include "command_server/sized_thread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace corvent::command_server {
namespace {

void* Run(void* argument) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    std::terminate();  // as std::thread does with an escaping exception
  }
  return nullptr;
}

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, Run, owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns its body now
  thread_ = thread;
}

SizedThread::~SizedThread() {
  if (joinable()) std::terminate();
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(std::exchange(other.thread_, std::nullopt)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) std::terminate();
    thread_ = std::exchange(other.thread_, std::nullopt);
  }
  return *this;
}

void SizedThread::join() {
  if (!thread_) return;
  pthread_join(*thread_, nullptr);
  thread_.reset();
}

void SizedThread::detach() {
  if (!thread_) return;
  pthread_detach(*thread_);
  thread_.reset();
}

}  // namespace corvent::command_server
