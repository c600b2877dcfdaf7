// How the browser view recovers: its web process's memory limit, and when the view goes home
// after that process has ended. Pure: the caller passes
// the time, so the schedule is testable without an engine.
#pragma once

#include <chrono>
#include <optional>

namespace corvent::app {

// What the view is doing, as the status line tells it.
enum class PageState {
  kNotRequested,  // nothing asked for yet: the window has not been activated
  kLoading,       // a load the kiosk started (home, a retry) is under way
  kLoaded,        // the last page the view loaded arrived
  kOutOfService,  // the out-of-service page stands
};

// What a web process may use before the engine ends it; sized for a kiosk PC, well below
// where the kernel would start killing processes.
inline constexpr unsigned kWebProcessMemoryLimitMiB = 1024;
// How often the engine measures a web process against that limit: the engine's own default.
// Each measurement reads the process's whole memory map (25 to 30 ms of CPU), so checking every
// few seconds was most of an idle kiosk's browser cost. A leak is still ended within 30 s of
// crossing the limit; a page that runs away faster meets the kernel's OOM killer, which the
// view recovers from the same way.
inline constexpr std::chrono::seconds kWebProcessMemoryPoll{30};

// At once the first time; while the process keeps dying soon after each recovery, after 1, 2,
// 4 … up to 100 s, so that a page that kills the engine on every load costs little CPU. A page
// that has stood loaded for kStable starts the schedule again.
class CrashBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxDelay{100};
  // A load that dies sooner than this did not really succeed: counting it would let a page
  // that crashes right after loading reset the schedule every time.
  static constexpr std::chrono::seconds kStable{10};

  // The process has ended: how long to wait before going home.
  std::chrono::seconds OnTerminated(Clock::time_point now);
  // A page has been committed to the view.
  void OnLoaded(Clock::time_point now) { loaded_at_ = now; }

 private:
  std::chrono::seconds next_{0};
  std::optional<Clock::time_point> loaded_at_;
};

}  // namespace corvent::app
