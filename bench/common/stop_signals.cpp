/*
 * Turns stop signals into a flag: the constructor blocks them, a watcher thread collects them, and
 * sleepers check the flag between short naps. Once set, the flag stays set.
 */
#include "bench/common/stop_signals.h"

#include <signal.h>

#include <ctime>

namespace corvent::bench {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set] {
    // Waiting in slices of 200 ms lets the watcher notice done_, which bounds the join in the
    // destructor.
    const timespec slice{0, 200'000'000};
    while (!done_) {
      if (sigtimedwait(&set, nullptr, &slice) > 0) flag_ = true;
    }
  });
}

StopSignals::~StopSignals() {
  done_ = true;
  watcher_.join();
}

bool SleepUnlessStopped(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (!StopSignals::requested()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // Naps last at most 50 ms, so a stop is noticed soon: 120 ms becomes 50, 50 and 20.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

}  // namespace corvent::bench
