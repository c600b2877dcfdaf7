// The browser view's recovery rules on a fake engine and a fake clock counted in milliseconds:
// the engine's events go in as a script, and what the recovery asked of the view comes out with
// the time it asked.
#include "kiosk/browser_recovery.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvent::kiosk {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Timer = RecoveryClock::Timer;

constexpr char kHome[] = "http://127.0.0.1:8080/resv_statuses/check_resv";

// The engine and the main loop. Each action is logged as "<ms> <what>". Going home does what
// the window does: the kiosk asks for its own load (whose events the script then gives).
class FakeBrowser final : public BrowserView, public RecoveryClock {
 public:
  // `recovery` is the first member, so it is built before the log, the clock and the timers: its
  // constructor may keep the two references but not call through them.
  FakeBrowser() : recovery(*this, *this) {}

  void ShowOutOfServicePage(const std::string& uri) override { Log("page " + uri); }
  void StopLoading() override {
    Log("stop");
    loading = false;
  }
  bool IsLoading() const override { return loading; }
  std::string ActiveUri() const override { return uri; }
  // Called from inside the recovery, so KioskLoadAsked runs while the call that asked for the trip
  // is still on the stack.
  void GoHome() override {
    Log("home");
    recovery.KioskLoadAsked();
  }
  void Report(const std::string& text) override { Log("report " + text); }

  std::chrono::steady_clock::time_point Now() const override { return now; }
  // One slot per timer: arming again replaces the earlier due time. A delay of zero does not fire
  // here but in the next Advance, which Play makes after each token.
  void Arm(Timer timer, milliseconds delay) override { due[Index(timer)] = now + delay; }
  void Cancel(Timer timer) override { due[Index(timer)].reset(); }

  // Runs the timers that come due within `span`, in order, each at its own time.
  void Advance(milliseconds span) {
    const auto end = now + span;
    for (;;) {
      std::optional<Timer> next;
      // Picks the earlier timer; at equal times kGoHome wins, because it is looked at first and
      // the comparison is strict.
      for (Timer timer : {Timer::kGoHome, Timer::kLoadTimeout}) {
        const auto& at = due[Index(timer)];
        if (at && *at <= end && (!next || *at < *due[Index(*next)])) next = timer;
      }
      if (!next) break;
      // The clock moves to the timer's own time before the call, so what the handler logs and arms
      // counts from there. The slot is emptied beforehand too: emptied afterwards, it would wipe a
      // timer the handler had just armed again. One armed to come due within the span still runs
      // in this loop.
      now = *due[Index(*next)];
      due[Index(*next)].reset();
      recovery.TimerFired(*next);
    }
    now = end;
  }

  // Tokens: ask (the kiosk navigates), start, commit, finish, finish-replaced (a newer load
  // still runs), fail (kHome refused), crash, oos (the out-of-service page loads: start,
  // commit, finish), +N (N ms pass). Timers due now run after each event, as the main loop
  // would before the engine's next one.
  void Play(const std::string& script) {
    std::istringstream tokens(script);
    for (std::string token; tokens >> token;) {
      if (token[0] == '+')
        Advance(milliseconds(std::stol(token.substr(1))));
      else if (token == "oos")
        Play("start commit finish");
      else
        Event(token);
      Advance(0ms);
    }
  }

  BrowserRecovery recovery;
  std::vector<std::string> actions;
  bool loading = false;
  std::string uri = kHome;

 private:
  // The enumerators serve as indexes into `due`; a third timer would need a third slot and a place
  // in the list Advance goes through.
  static std::size_t Index(Timer timer) { return static_cast<std::size_t>(timer); }
  void Log(const std::string& what) {
    const auto at = std::chrono::duration_cast<milliseconds>(now - start_);
    actions.push_back(std::to_string(at.count()) + " " + what);
  }
  void Event(const std::string& token) {
    if (token == "ask") {
      recovery.KioskLoadAsked();
    } else if (token == "start") {
      // The flag is set before the recovery hears of the event, so IsLoading already answers as
      // the engine would at that moment.
      loading = true;
      recovery.LoadStarted();
    } else if (token == "commit") {
      recovery.LoadCommitted();
    } else if (token == "finish" || token == "finish-replaced") {
      // A replaced load's finish leaves the flag up, which is all that sets it apart from the
      // finish of the current load.
      loading = token == "finish-replaced";
      recovery.LoadFinished();
    } else if (token == "fail") {
      // `loading` stays up here: it drops only with a later token such as "finish", or when the
      // recovery asks for a stop.
      recovery.LoadFailed(kHome, "Could not connect (WebKitNetworkError 1)");
    } else if (token == "crash") {
      loading = false;
      recovery.WebProcessTerminated("crashed");
    } else {
      // FAIL returns from Event only; Play goes on with the next token, with the test already
      // marked as failed.
      FAIL() << "unknown token " << token;
    }
  }

  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  // Initialised from start_, so it must stay declared after it.
  std::chrono::steady_clock::time_point now = start_;
  std::array<std::optional<std::chrono::steady_clock::time_point>, 2> due;
};

const std::string kCannotLoad = std::string("report cannot load ") + kHome + ": ";
const std::string kRefused = kCannotLoad + "Could not connect (WebKitNetworkError 1)";
const std::string kPage = std::string("page ") + kHome;
constexpr char kLoaded[] = "ask start commit finish";

// The times in each script can be added up by hand. In the silent-retry case the failure at 0 sets
// a trip for 5000; that load gets no first bytes for 30000, so it is stopped at 35000, and the
// next trip comes at 40000. Where the out-of-service page itself dies, the crash at 22000 sets a
// trip for 23000, but the crash at 22500 asks for 2 s, and the only trip left is at 24500. Long
// waits at the end of a script check that no further action comes.
TEST(BrowserRecovery, EngineEventsToActionsAndState) {
  const struct {
    const char* rule;
    std::string script;
    std::vector<std::string> actions;
    PageState state;
    // Last and with a default, so that only a case about another time-out has to name it.
    milliseconds load_timeout = kPageLoadTimeout;
  } cases[] = {
      {"nothing asked yet", "", {}, PageState::kNotRequested},
      {"the kiosk's load is under way until it finishes",
       "ask start commit",
       {},
       PageState::kLoading},
      {"a page that arrived (an error page too) is shown as it is, never retried",
       std::string(kLoaded) + " +600000",
       {},
       PageState::kLoaded},
      {"a replaced load finishing late leaves the newer one counting",
       "start ask start finish-replaced",
       {},
       PageState::kLoading},
      {"then the newer one arrives",
       "start ask start finish-replaced commit finish",
       {},
       PageState::kLoaded},

      {"a crash goes home at once, with no out-of-service page",
       std::string(kLoaded) + " +20000 crash",
       {"20000 report web process crashed; going home now", "20000 home"},
       PageState::kLoading},
      {"a crash ends the wait for the kiosk's load",
       "ask start +1000 crash +60000",
       {"1000 report web process crashed; going home now", "1000 home"},
       PageState::kLoading},
      {"a second crash soon after: the out-of-service page stands through the wait",
       std::string(kLoaded) + " +20000 crash start commit finish +2000 crash oos +999 +1",
       {"20000 report web process crashed; going home now", "20000 home",
        "22000 report web process crashed; going home in 1 s", "22000 " + kPage, "23000 home"},
       PageState::kOutOfService},
      {"the out-of-service page itself dying leaves the view blank while it waits",
       std::string(kLoaded) +
           " +20000 crash start commit finish +2000 crash start commit +500 crash" + " +2000",
       {"20000 report web process crashed; going home now", "20000 home",
        "22000 report web process crashed; going home in 1 s", "22000 " + kPage,
        "22500 report web process crashed; going home in 2 s", "24500 home"},
       PageState::kOutOfService},

      {"an unreachable page: the out-of-service page, told once, home every 5 s",
       "ask start fail finish oos +5000 start fail finish +5000 start fail finish +4999",
       {"0 " + kRefused, "0 " + kPage, "5000 home", "10000 home"},
       PageState::kOutOfService},
      {"once it answers, the outage ends and the retries stop",
       "ask start fail finish oos +5000 start commit finish +60000",
       {"0 " + kRefused, "0 " + kPage, "5000 home", "5000 report pages load again"},
       PageState::kLoaded},
      {"a retry before the out-of-service page arrived shows it again",
       "ask start fail +5000 start fail",
       {"0 " + kRefused, "0 " + kPage, "5000 home", "5000 " + kPage},
       PageState::kOutOfService},
      {"the kiosk's load replacing the page on its way counts as a page again",
       "ask start fail finish +100 ask start commit finish +60000",
       {"0 " + kRefused, "0 " + kPage, "100 report pages load again"},
       PageState::kLoaded},
      {"a crash during the retry wait: one trip home, the sooner",
       "ask start fail finish oos +3000 crash +10000",
       {"0 " + kRefused, "0 " + kPage, "3000 report web process crashed; going home now",
        "3000 home"},
       PageState::kOutOfService},

      {"the kiosk's load with no first bytes in time counts as unreachable",
       "ask start +29999 +1 oos +5000",
       {"30000 " + kCannotLoad + "no answer within 30 s", "30000 " + kPage, "35000 home"},
       PageState::kOutOfService},
      {"the same with a shorter time-out",
       "ask start +2000",
       {"2000 " + kCannotLoad + "no answer within 2 s", "2000 " + kPage},
       PageState::kOutOfService,
       2s},
      {"a silent retry is stopped and the out-of-service page stays",
       "ask start fail finish oos +5000 start +30000 +5000",
       {"0 " + kRefused, "0 " + kPage, "5000 home", "35000 stop", "40000 home"},
       PageState::kOutOfService},
      {"first bytes in time end the wait",
       "ask start +29999 commit +60000 finish",
       {},
       PageState::kLoaded},
      {"a load the view stopped (a refused download) is no outage",
       "ask start finish +60000",
       {},
       PageState::kNotRequested},
      {"a page the guest asked for may take its time",
       std::string(kLoaded) + " start +600000",
       {},
       PageState::kLoaded},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    // Set before the script runs, so that the first load it asks for is already held to this
    // case's limit.
    browser.recovery.SetLoadTimeout(c.load_timeout);
    browser.Play(c.script);
    // The whole log is compared, so an extra action, or one a millisecond off, fails the case.
    EXPECT_EQ(browser.actions, c.actions) << c.rule;
    EXPECT_EQ(browser.recovery.State(), c.state) << c.rule;
    EXPECT_EQ(browser.recovery.OutOfService(), c.state == PageState::kOutOfService) << c.rule;
  }
}

// A page that kills its web process a second after every load: home at once, then after 1, 2,
// 4 … up to 100 s from each end, not a millisecond sooner, the out-of-service page standing
// through each wait; a page that then stands 10 s starts the schedule again.
TEST(BrowserRecovery, CrashOnEveryLoadBacksOffThenAStablePageResetsIt) {
  FakeBrowser browser;
  browser.Play(std::string(kLoaded) + " +1000");
  // `t` is the time of the next crash, kept by hand beside the fake clock. The first rounds crash
  // at 1000, 2000, 4000 and 7000: each adds its wait and the one second the page lives.
  long t = 1000;
  for (const long seconds : {0, 1, 2, 4, 8, 16, 32, 64, 100, 100, 0}) {
    // Only the last round gets here: the page has already stood 1 s at the end of the round
    // before, and 9 s more make the 10 s that reset the schedule.
    if (t > 1000 && seconds == 0) {
      browser.Play("+9000");
      t += 9000;
    }
    const std::string at = std::to_string(t) + " ";
    std::vector<std::string> expected;
    if (seconds == 0) {
      expected = {at + "report web process crashed; going home now", at + "home"};
    } else {
      expected = {
          at + "report web process crashed; going home in " + std::to_string(seconds) + " s",
          at + kPage, std::to_string(t + seconds * 1000) + " home"};
    }
    browser.actions.clear();
    browser.Play("crash");
    if (seconds > 0) {
      // Stops 1 ms short of the wait: by then only the report and the out-of-service page may be
      // logged, and the trip home must come with the last millisecond.
      browser.Play("oos +" + std::to_string(seconds * 1000 - 1));
      EXPECT_TRUE(browser.recovery.OutOfService()) << seconds;
      EXPECT_EQ(browser.actions.size(), 2u) << "no trip home before " << seconds << " s";
      browser.Play("+1");
    }
    EXPECT_EQ(browser.actions, expected) << seconds;
    browser.Play("start commit finish +1000");  // home arrives, and dies a second later
    t += seconds * 1000 + 1000;
  }
}

TEST(CrashBackoff, AtOnceThenDoublingToTheCapWhileThePageKeepsDying) {
  CrashBackoff backoff;
  auto now = CrashBackoff::Clock::now();
  std::vector<long> delays;
  // The real clock gives only a starting point that the test then moves itself, so nothing sleeps.
  // Each round passes the delay, 300 ms until the page loads and 2 s of life, too short to count
  // as stable; after 64 the doubled 128 is held at 100.
  for (int i = 0; i < 11; ++i) {
    delays.push_back(static_cast<long>(backoff.OnTerminated(now).count()));
    now += std::chrono::seconds(delays.back()) + std::chrono::milliseconds(300);
    backoff.OnLoaded(now);  // the home page commits, then dies within seconds
    now += std::chrono::seconds(2);
  }
  EXPECT_EQ(delays, (std::vector<long>{0, 1, 2, 4, 8, 16, 32, 64, 100, 100, 100}));
}

TEST(CrashBackoff, APageThatStoodStartsTheScheduleAgain) {
  const struct {
    std::optional<std::chrono::seconds> loaded_for;  // none: nothing loaded since
    long next_delay;
  } cases[] = {
      {std::nullopt, 4},
      {CrashBackoff::kStable - std::chrono::seconds(1), 4},
      {CrashBackoff::kStable, 0},
      {std::chrono::hours(5), 0},
  };
  // The cases on either side of the limit show that standing for exactly kStable is enough to
  // reset the schedule, and one second less is not.
  for (const auto& c : cases) {
    CrashBackoff backoff;
    auto now = CrashBackoff::Clock::now();
    // Three ends at one instant, with no load between them, still use up a step each, so the next
    // delay is 4 unless a stable page comes first.
    for (int i = 0; i < 3; ++i) backoff.OnTerminated(now);  // 0, 1, 2 used up
    if (c.loaded_for) {
      backoff.OnLoaded(now);
      now += *c.loaded_for;
    }
    // A -1 in the failure message marks the case in which nothing had loaded.
    EXPECT_EQ(backoff.OnTerminated(now).count(), c.next_delay)
        << (c.loaded_for ? c.loaded_for->count() : -1);
  }
}

}  // namespace
}  // namespace corvent::kiosk
