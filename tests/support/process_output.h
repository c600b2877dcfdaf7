// What a test reads of its own process: standard error captured to a file, and its resident
// memory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace corvent::testing {

// VmRSS of this process, in KiB (0 when unreadable).
inline std::size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Standard error goes to a file while it lives. With `echo_at_end`, what was captured is
// written to the real standard error at the end, so a failing test can be read.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::string_view name, bool echo_at_end = false)
      : path_(std::filesystem::temp_directory_path() /
              ("corvent-" + std::string(name) + "-stderr-" + std::to_string(::getpid()))),
        echo_at_end_(echo_at_end) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~CapturedStderr() {
    const std::string text = Restore();
    if (echo_at_end_) std::fputs(text.c_str(), stderr);
    std::filesystem::remove(path_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // What was written so far.
  std::string Text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t Count(const std::string& what) const {
    const std::string text = Text();
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }
  // Gives standard error back and returns what was written to it meanwhile.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
  bool echo_at_end_;
  int saved_ = -1;
};

}  // namespace corvent::testing
