// How the browser view recovers by itself, so a guest never meets a blank or technical screen
// for long: when the web process ends, the view goes home (backing off while it keeps dying);
// when a page the kiosk asked for cannot be reached, or sends nothing within the load time-out,
// a plain out-of-service page stands and home is tried again every few seconds. No engine: the
// browser view forwards the engine's events here and does what the recovery asks of it; the
// clock and timers are an interface too, so the rules run on a fake clock in tests.
//
// Threading: the main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvent::kiosk {

// What the view is doing, as the status line tells it.
enum class PageState {
  kNotRequested,  // nothing asked for yet: the window has not been shown
  kLoading,       // a load the kiosk started (home, a retry) is under way
  kLoaded,        // the last page the view loaded arrived
  kOutOfService,  // the out-of-service page stands
};

// Pause after a page could not be reached before home is tried again.
inline constexpr std::chrono::seconds kHomeRetryInterval{5};
// A page the kiosk asked for (home, a retry) that has not begun to arrive after this long
// counts as unreachable: a server that takes connections and never answers would otherwise
// leave the view waiting. A page the guest's own navigation asked for may take longer (a
// payment, a slow search): the engine's limits and the 100 s trip home bound it.
inline constexpr std::chrono::seconds kPageLoadTimeout{30};

// At once the first time; while the process keeps dying soon after each recovery, after 1, 2,
// 4 … up to 100 s, so that a page that kills the engine on every load costs little CPU. A page
// that has stood loaded for kStable starts the schedule again.
//
// Performance note: without the back-off a page that kills its web process on every load has
// the engine start a process and load the page again and again, a core's worth of CPU for as
// long as the page stands. With it, the kiosk spent under a quarter of a core while a page died
// a second after each load (the recovery test's bound before the table tests replaced it), and
// less as the waits grow. Drop it only if a crashing page can no longer be reloaded at once
// (say, home moves to a page the kiosk serves itself).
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

// What the recovery needs of the browser view.
class BrowserView {
 public:
  virtual ~BrowserView() = default;
  // Starts loading the out-of-service page in place of the page at `uri`.
  virtual void ShowOutOfServicePage(const std::string& uri) = 0;
  // Stops the load under way, leaving the page shown.
  virtual void StopLoading() = 0;
  virtual bool IsLoading() const = 0;
  // The address of the page loading or shown; empty if none.
  virtual std::string ActiveUri() const = 0;
  // Asks the kiosk to send the view home; the kiosk then calls KioskLoadAsked and loads.
  virtual void GoHome() = 0;
  // One line for the technician (standard error), never for the guest.
  virtual void Report(const std::string& text) = 0;
};

// The recovery's clock and its two timers. Arming a timer replaces its earlier arming; a timer
// that comes due calls BrowserRecovery::TimerFired from the main loop, never from inside an
// engine event, and only once.
class RecoveryClock {
 public:
  enum class Timer { kGoHome, kLoadTimeout };
  virtual ~RecoveryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  virtual void Arm(Timer timer, std::chrono::milliseconds delay) = 0;
  virtual void Cancel(Timer timer) = 0;
};

class BrowserRecovery {
 public:
  // The view and the clock must outlive the recovery.
  BrowserRecovery(BrowserView& view, RecoveryClock& clock) : view_(view), clock_(clock) {}
  BrowserRecovery(const BrowserRecovery&) = delete;
  BrowserRecovery& operator=(const BrowserRecovery&) = delete;

  // The kiosk is about to load a page of its own (home, a retry); the load that starts next is
  // the kiosk's.
  void KioskLoadAsked();
  // The engine's load events, in the order it gives them. LoadFinished also follows a failure.
  void LoadStarted();
  void LoadCommitted();
  void LoadFinished();
  // A page could not be reached (a load replaced or stopped by the view is no such failure);
  // `why` is the engine's text, for the technician.
  void LoadFailed(const std::string& uri, const std::string& why);
  // The web process has ended; `reason` says how, in words ("crashed").
  void WebProcessTerminated(const std::string& reason);
  void TimerFired(RecoveryClock::Timer timer);

  // True while the out-of-service page stands: from a failed load, or from a web process's end
  // that is waited out, until a page is loaded again.
  bool OutOfService() const { return out_of_service_; }
  PageState State() const;

  void SetLoadTimeout(std::chrono::milliseconds timeout) { load_timeout_ = timeout; }

 private:
  void LoadTimedOut();
  void EnterOutage(const std::string& uri, const std::string& why);
  void ShowOutOfServicePage(const std::string& uri);
  void GoHomeIn(std::chrono::milliseconds delay);

  BrowserView& view_;
  RecoveryClock& clock_;
  CrashBackoff backoff_;
  std::chrono::milliseconds load_timeout_ = kPageLoadTimeout;
  bool out_of_service_ = false;
  // The out-of-service page has been asked for and not yet committed, or it is on screen.
  bool page_pending_ = false;
  bool page_shown_ = false;
  // KioskLoadAsked was called and its load has not started yet; the load under way is the
  // kiosk's.
  bool own_load_asked_ = false;
  bool own_load_ = false;
  bool load_committed_ = false;  // the load under way has committed a page of its own
  bool page_loaded_ = false;
};

}  // namespace corvent::kiosk
