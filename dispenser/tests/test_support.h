// Helpers for tests that drive channels on the default GLib main context against a
// pseudo-terminal standing in for the dispenser.
#pragma once

#include <fcntl.h>
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/unique_fd.h"

namespace corvent::dispenser::test_support {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Generous: CI is a loaded 2-core machine. Waits end as soon as their condition holds.
inline constexpr std::chrono::milliseconds kPatience = 10s;

inline void InitGlib() { Glib::init(); }

// Runs the default main context until done() holds or the timeout passes; returns done().
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = kPatience) {
  auto context = Glib::MainContext::get_default();
  // Wakes the blocking iteration now and then, so done() is checked even when nothing fires.
  sigc::connection tick = Glib::signal_timeout().connect([] { return true; }, 10);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    context->iteration(true);
    result = done();
  }
  tick.disconnect();
  return result;
}

// Dispatches whatever is ready now, without waiting.
inline void RunPending() {
  auto context = Glib::MainContext::get_default();
  while (context->iteration(false)) {
  }
}

// A pseudo-terminal pair. The test keeps a descriptor of the slave side open itself, as the
// simulator does, so the master never sees the line hang up between opens.
class PtyPair {
 public:
  PtyPair() {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_path_ = ::ptsname(master_.get());
    slave_.Reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave_.valid()) throw std::runtime_error("cannot open " + slave_path_);
    for (const int fd : {master_.get(), slave_.get()}) {
      termios tio{};
      ::tcgetattr(fd, &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(fd, TCSANOW, &tio);
    }
  }

  int master() const { return master_.get(); }
  // The device end goes away for good, as when a USB adapter is pulled out: the line hangs up.
  void CloseMaster() { master_.Reset(); }
  int slave() const { return slave_.get(); }
  const std::string& slave_path() const { return slave_path_; }

  // What the device sends.
  void Write(const Bytes& bytes) const {
    if (::write(master_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("pty write failed");
    }
  }

  // What the device receives: exactly count bytes, or fewer if the timeout passes first. The
  // main context runs meanwhile, so the channel's writer can drain.
  Bytes Read(std::size_t count, std::chrono::milliseconds timeout = kPatience) const {
    return ReadFd(master_.get(), count, timeout);
  }

  static Bytes ReadFd(int fd, std::size_t count, std::chrono::milliseconds timeout) {
    Bytes got;
    RunUntil(
        [&] {
          std::uint8_t buffer[4096];
          const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
          if (n > 0) got.insert(got.end(), buffer, buffer + n);
          return got.size() >= count;
        },
        timeout);
    return got;
  }

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string slave_path_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with what is left in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/corvent-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvent::dispenser::test_support
