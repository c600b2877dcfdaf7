// A pseudo-terminal standing in for the dispenser: the code under test opens slave_path(), the
// test is the device on the master side. The test keeps a descriptor of the slave side open
// itself, as the simulator does, so the master never sees the line hang up between opens.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "testkit/pty.h"
#include "tests/support/main_loop.h"

namespace corvent::testing {

using Bytes = std::vector<std::uint8_t>;

class PtyPair {
 public:
  PtyPair() {
    testkit::Pty pty = testkit::OpenRawPty(/*nonblocking_slave=*/true);
    master_ = std::move(pty.master);
    slave_ = std::move(pty.slave);
    slave_path_ = std::move(pty.slave_path);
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
  void Send(const std::string& bytes) const { Write(Bytes(bytes.begin(), bytes.end())); }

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

  // Takes at most `limit` bytes of what is waiting, without running the main context, so a
  // test can let the sender's writes back up; everything taken so far stays in received().
  std::size_t ReadUpTo(std::size_t limit) {
    char buffer[4096];
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(master_.get(), buffer, std::min(sizeof buffer, limit - got));
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  std::size_t ReadAll() { return ReadUpTo(SIZE_MAX); }
  const std::string& received() const { return received_; }
  // Everything sent to the device so far.
  std::string Received() {
    ReadAll();
    return received_;
  }

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string slave_path_;
  std::string received_;
};

}  // namespace corvent::testing
