#include "kiosk/browser_recovery.h"

#include <algorithm>

namespace corvent::kiosk {

using Timer = RecoveryClock::Timer;

std::chrono::seconds CrashBackoff::OnTerminated(Clock::time_point now) {
  if (loaded_at_ && now - *loaded_at_ >= kStable) next_ = std::chrono::seconds(0);
  loaded_at_.reset();
  const auto delay = next_;
  next_ = next_.count() == 0 ? std::chrono::seconds(1) : std::min(next_ * 2, kMaxDelay);
  return delay;
}

void BrowserRecovery::KioskLoadAsked() {
  // A new load replaces the out-of-service page's, if that is still on its way.
  page_pending_ = false;
  own_load_asked_ = true;
}

PageState BrowserRecovery::State() const {
  if (out_of_service_) return PageState::kOutOfService;
  if (own_load_asked_ || own_load_) return PageState::kLoading;
  return page_loaded_ ? PageState::kLoaded : PageState::kNotRequested;
}

void BrowserRecovery::LoadStarted() {
  // Whatever was loading has been replaced: by the kiosk's own load, or by one the page or the
  // guest started, which gets no deadline of ours.
  own_load_ = own_load_asked_;
  own_load_asked_ = false;
  load_committed_ = false;
  clock_.Cancel(Timer::kLoadTimeout);
  if (own_load_) clock_.Arm(Timer::kLoadTimeout, load_timeout_);
}

void BrowserRecovery::LoadCommitted() {
  clock_.Cancel(Timer::kLoadTimeout);
  if (page_pending_) {
    page_pending_ = false;
    page_shown_ = true;
    return;
  }
  page_shown_ = false;
  load_committed_ = true;
  backoff_.OnLoaded(clock_.Now());
  if (out_of_service_) {
    out_of_service_ = false;
    clock_.Cancel(Timer::kGoHome);
    view_.Report("pages load again");
  }
}

void BrowserRecovery::LoadFinished() {
  // A load replaced by a newer one may finish after that one started: then the view is still
  // loading, and the newer load counts.
  if (view_.IsLoading()) return;
  own_load_ = false;
  if (load_committed_ && !out_of_service_) page_loaded_ = true;
  load_committed_ = false;
}

void BrowserRecovery::LoadFailed(const std::string& uri, const std::string& why) {
  clock_.Cancel(Timer::kLoadTimeout);
  EnterOutage(uri, why);
  // A failed retry leaves the out-of-service page standing, as a provisional load does.
  if (!page_pending_ && !page_shown_) ShowOutOfServicePage(uri);
  GoHomeIn(kHomeRetryInterval);
}

void BrowserRecovery::TimerFired(Timer timer) {
  if (timer == Timer::kGoHome)
    view_.GoHome();
  else
    LoadTimedOut();
}

void BrowserRecovery::LoadTimedOut() {
  if (!view_.IsLoading()) return;  // it failed, and that has been handled
  const std::string uri = view_.ActiveUri();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(load_timeout_);
  EnterOutage(uri, "no answer within " + std::to_string(seconds.count()) + " s");
  if (page_shown_)
    view_.StopLoading();  // the out-of-service page stays
  else
    ShowOutOfServicePage(uri);
  GoHomeIn(kHomeRetryInterval);
}

void BrowserRecovery::EnterOutage(const std::string& uri, const std::string& why) {
  if (out_of_service_) return;
  // What the engine's own error page would have said goes to the technician instead, once per
  // outage: the retries every few seconds would bury the journal.
  out_of_service_ = true;
  view_.Report("cannot load " + uri + ": " + why);
}

void BrowserRecovery::ShowOutOfServicePage(const std::string& uri) {
  page_pending_ = true;
  view_.ShowOutOfServicePage(uri);
}

void BrowserRecovery::WebProcessTerminated(const std::string& reason) {
  clock_.Cancel(Timer::kLoadTimeout);
  own_load_ = false;
  load_committed_ = false;
  // Only the out-of-service page itself dying leaves the view blank while it waits: showing it
  // again at once could crash again at once.
  const bool out_of_service_page_died = page_pending_ || page_shown_;
  page_pending_ = false;
  page_shown_ = false;
  const auto delay = backoff_.OnTerminated(clock_.Now());
  std::string text = "web process ";
  text.append(reason).append("; going home ");
  text.append(delay.count() == 0 ? "now" : "in " + std::to_string(delay.count()) + " s");
  view_.Report(text);
  if (delay.count() > 0 && !out_of_service_page_died) {
    out_of_service_ = true;
    const std::string uri = view_.ActiveUri();
    ShowOutOfServicePage(uri.empty() ? "about:blank" : uri);
  }
  GoHomeIn(delay);
}

void BrowserRecovery::GoHomeIn(std::chrono::milliseconds delay) {
  // One pending trip home at a time.
  clock_.Arm(Timer::kGoHome, delay);
}

}  // namespace corvent::kiosk
