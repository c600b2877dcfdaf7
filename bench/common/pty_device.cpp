/*
 * Plays the device's side of a pseudo-terminal on one reader thread, which polls the master, picks
 * out frames, records them under the mutex and writes the configured answers back. Callers wait
 * for frames on the condition variable, and Push writes to the same master from the caller's
 * thread. An eventfd breaks the reader's unlimited poll, so the destructor can join it.
 */
#include "bench/common/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "testkit/pty.h"

namespace corvent::bench {
namespace {

constexpr std::uint8_t kFrameStart = 0x01;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyDevice::PtyDevice(std::string link_path, std::map<std::uint8_t, Bytes> answers)
    : link_path_(std::move(link_path)), answers_(std::move(answers)) {
  testkit::Pty pty = testkit::OpenRawPty();
  master_ = std::move(pty.master);
  slave_ = std::move(pty.slave);
  slave_path_ = std::move(pty.slave_path);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) Fail("eventfd");
  if (!link_path_.empty()) testkit::LinkReplacingOldLink(slave_path_, link_path_);
  // Started last, because Read uses the descriptors set up above; if an earlier step throws, there
  // is no thread to join.
  reader_ = std::thread([this] { Read(); });
}

PtyDevice::~PtyDevice() {
  stopping_ = true;
  const std::uint64_t one = 1;
  // Makes the eventfd readable. Setting stopping_ alone would not wake a poll that has no timeout,
  // and join would hang on a silent line.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  reader_.join();
  if (!link_path_.empty()) testkit::RemoveLinkTo(slave_path_, link_path_);
}

void PtyDevice::Read() {
  std::array<std::uint8_t, 4096> buffer{};
  while (!stopping_) {
    pollfd fds[] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the master, so a stop wins over input that is still waiting.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    const auto when = Clock::now();
    if (n > 0) {
      bytes_received_ += static_cast<std::uint64_t>(n);
      Received(std::span(buffer.data(), static_cast<std::size_t>(n)), when);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // The slave is held open here, so this is not a hang-up; do not spin on it.
      ::poll(nullptr, 0, 10);
    }
  }
}

// frame_started_ survives between calls, so a frame split over two reads still counts: 0x01 ending
// one read and 0x37 opening the next make one 0x37 frame. Bytes outside a frame are skipped until
// the next 0x01.
void PtyDevice::Received(std::span<const std::uint8_t> bytes, Clock::time_point when) {
  for (const std::uint8_t byte : bytes) {
    if (!frame_started_) {
      frame_started_ = byte == kFrameStart;
      continue;
    }
    frame_started_ = false;
    {
      // Both maps change under one lock, so a waiter that sees the new count also finds its
      // arrival time.
      std::lock_guard lock(mutex_);
      ++frame_counts_[byte];
      last_arrival_[byte] = when;
    }
    frame_arrived_.notify_all();
    const auto answer = answers_.find(byte);
    if (answer == answers_.end() || answer->second.empty()) continue;
    // Never wait here: while Push fills the kiosk's side, an answer that does not fit is
    // dropped, as a line without flow control would drop it.
    const ssize_t written = ::write(master_.get(), answer->second.data(), answer->second.size());
    if (written != static_cast<ssize_t>(answer->second.size())) ++answers_dropped_;
  }
}

std::uint64_t PtyDevice::FrameCount(std::uint8_t command) const {
  std::lock_guard lock(mutex_);
  const auto found = frame_counts_.find(command);
  return found == frame_counts_.end() ? 0 : found->second;
}

// Take `seen` from FrameCount before triggering the frame: with 3 seen and a fourth already in,
// this returns at once, so nothing is missed between the two calls.
std::optional<Clock::time_point> PtyDevice::WaitForFrame(std::uint8_t command, std::uint64_t seen,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  const bool arrived = frame_arrived_.wait_for(lock, limit, [&] {
    const auto found = frame_counts_.find(command);
    return found != frame_counts_.end() && found->second > seen;
  });
  if (!arrived) return std::nullopt;
  return last_arrival_.at(command);
}

std::size_t PtyDevice::Push(std::span<const std::uint8_t> bytes, Clock::time_point deadline,
                            const std::atomic<bool>& stop) {
  std::size_t sent = 0;
  while (sent < bytes.size() && !stop && Clock::now() < deadline) {
    pollfd p{master_.get(), POLLOUT, 0};
    // Waits in slices of 100 ms, so the stop flag and the deadline are checked again even while
    // the kiosk reads nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::write(master_.get(), bytes.data() + sent, bytes.size() - sent);
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Asks the slave, whose input queue holds what the kiosk has yet to read; -1 means the query
// failed.
int PtyDevice::QueuedForKiosk() const {
  int queued = 0;
  return ::ioctl(slave_.get(), FIONREAD, &queued) == 0 ? queued : -1;
}

}  // namespace corvent::bench
