// The dispenser's end of a pseudo-terminal, for benchmarks: it reads what the kiosk sends, notes
// when each frame arrived, answers commands, and pushes device bytes on request.
//
// Threading: one reader thread reads and answers; Push and the queries may be called from any
// other thread. Arrival times are taken right after the read that returned the frame's last
// byte, on the steady clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace corvent::bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class PtyDevice {
 public:
  // A new pseudo-terminal, raw on both ends. With a link path, a symbolic link there leads to
  // the slave (an old symbolic link is replaced; anything else there is a failure). Answers map
  // a command byte to the bytes sent back for each frame that carries it. Throws
  // std::runtime_error when the terminal or the link cannot be set up.
  PtyDevice(std::string link_path, std::map<std::uint8_t, Bytes> answers);
  ~PtyDevice();  // stops the reader and removes the link if it still leads here
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // What the kiosk opens: the link, or the slave itself without one.
  const std::string& path() const { return link_path_.empty() ? slave_path_ : link_path_; }

  std::uint64_t FrameCount(std::uint8_t command) const;
  // Waits until more than `seen` frames carrying `command` have arrived, and returns the
  // arrival time of the latest; nothing when the limit passes first.
  std::optional<Clock::time_point> WaitForFrame(std::uint8_t command, std::uint64_t seen,
                                                std::chrono::milliseconds limit) const;

  // Writes the bytes as fast as the kiosk's side takes them; returns how many went out before
  // the deadline or a stop request.
  std::size_t Push(std::span<const std::uint8_t> bytes, Clock::time_point deadline,
                   const std::atomic<bool>& stop);
  // Bytes written to the kiosk that it has not read yet.
  int QueuedForKiosk() const;

  std::uint64_t bytes_received() const { return bytes_received_; }
  std::uint64_t answers_dropped() const { return answers_dropped_; }

 private:
  void Read();
  void Received(std::span<const std::uint8_t> bytes, Clock::time_point when);

  UniqueFd master_;
  UniqueFd slave_;  // held, so the master never sees a hang-up between opens
  UniqueFd wake_;
  std::string slave_path_;
  std::string link_path_;
  std::map<std::uint8_t, Bytes> answers_;

  mutable std::mutex mutex_;
  mutable std::condition_variable frame_arrived_;
  std::map<std::uint8_t, std::uint64_t> frame_counts_;
  std::map<std::uint8_t, Clock::time_point> last_arrival_;
  bool frame_started_ = false;  // reader thread only
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> answers_dropped_{0};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace corvent::bench
