// The service manager's protocol: the socket, the watchdog's interval, the status line and
// when each message goes out. A real datagram socket plays the manager; no display needed.
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <sigc++/signal.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "service/service_notifier.h"
#include "service/service_status.h"
#include "service/service_supervision.h"
#include "service/tests/notify_receiver.h"
#include "tests/support/main_loop.h"

namespace corvent::app {
namespace {

using corvent::testing::NotifyReceiver;
using corvent::testing::RunFor;
using corvent::testing::RunUntil;
using namespace std::chrono_literals;

// The process id keeps test runs at the same time apart. Within one run the same word gives the
// same name, which is how a receiver and a socket made separately find each other.
std::string UniqueName(const char* what) {
  return std::string("corvent-test-") + what + "-" + std::to_string(::getpid());
}

TEST(WatchdogPingInterval, HalfTheIntervalWhenMeantForUsOrOurLauncher) {
  // Made-up ids passed as arguments, so the outcome does not depend on the ids the test process
  // really has.
  constexpr pid_t self = 4242, parent = 17;
  // The interval comes in microseconds and the ping in milliseconds at half of it: 1600000 gives
  // 800ms. An empty pid counts as unset, but one that is not a whole number is refused. The
  // largest 64-bit value is accepted and capped at one hour; one more overflows and gives no
  // watchdog.
  const struct {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::milliseconds> expected;
  } cases[] = {
      {"2000000", nullptr, 1000ms},
      {"30000000", "4242", 15000ms},
      {"30000000", "17", 15000ms},  // cage's, handed down to the kiosk
      {"30000000", "", 15000ms},
      {"30000000", "99", std::nullopt},  // another process's watchdog
      {"30000000", "0", std::nullopt},
      {"30000000", "42x", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"12abc", nullptr, std::nullopt},
      {" 2000000", nullptr, std::nullopt},
      {"1", nullptr, 500ms},  // under a second counts as a second: never a busy loop
      {"999999", nullptr, 500ms},
      {"1000000", nullptr, 500ms},
      {"1600000", nullptr, 800ms},
      {"18446744073709551615", nullptr, 3600000ms},
      {"18446744073709551616", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchdogPingInterval(c.usec, c.pid, self, parent), c.expected)
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(ServiceEnvironment, IsTakenOutOfTheEnvironmentForNoChildToInherit) {
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::setenv("WATCHDOG_PID", "17", 1);
  const ServiceEnvironment taken = TakeServiceEnvironment();
  EXPECT_EQ(taken.notify_socket, "/run/systemd/notify");
  EXPECT_EQ(taken.watchdog_usec, "30000000");
  EXPECT_EQ(taken.watchdog_pid, "17");
  // Reading the values is not enough: a child process started later would inherit whatever is
  // still set and could speak to the manager in the kiosk's name.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

TEST(NotifySocket, RefusesAddressesOfOtherForms) {
  // One byte longer than the whole sun_path array, so it cannot fit even without a terminating
  // zero.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  // The explicit length 4 keeps the zero byte inside the string; built from the bare literal it
  // would end at "/a" and be a valid path.
  for (const std::string& address :
       {std::string(""), std::string("@"), std::string("relative/path"), std::string("/"), too_long,
        "@" + too_long, std::string("/a\0b", 4), std::string("vsock:2:1234")}) {
    EXPECT_FALSE(NotifySocket::Open(address).has_value()) << address;
  }
}

TEST(NotifySocket, EachMessageIsOneDatagramToAPathOrAnAbstractName) {
  const std::string path = (std::filesystem::temp_directory_path() / UniqueName("notify")).string();
  // A path leaves a name in the file system, while "@" stands for Linux's abstract namespace,
  // which has none. Both must behave alike.
  for (const std::string& address : {path, "@" + UniqueName("abstract")}) {
    NotifyReceiver manager(address);
    ASSERT_TRUE(manager.bound()) << address;
    auto socket = NotifySocket::Open(address);
    ASSERT_TRUE(socket) << address;
    EXPECT_TRUE(socket->Send("READY=1\nSTATUS=up"));
    EXPECT_TRUE(socket->Send("WATCHDOG=1"));
    // Collect returns everything received so far, not just what is new, so the wait is for a total
    // of two. A stream would be free to join the two texts; datagrams keep them apart.
    ASSERT_TRUE(RunUntil([&] { return manager.Collect().size() == 2; }, 5s));
    EXPECT_EQ(manager.messages()[0].text, "READY=1\nSTATUS=up");
    EXPECT_EQ(manager.messages()[1].text, "WATCHDOG=1");
  }
}

TEST(NotifySocket, AManagerThatDoesNotReadNeverStallsTheSender) {
  NotifyReceiver manager("@" + UniqueName("full"));
  auto socket = NotifySocket::Open("@" + UniqueName("full"));
  ASSERT_TRUE(socket);
  // Nothing reads during the loop, so the receiver's queue fills and Send has to return false
  // instead of blocking. The cap only ends the loop if that never happens.
  int sent = 0;
  while (socket->Send("WATCHDOG=1") && sent < 1'000'000) ++sent;
  EXPECT_LT(sent, 1'000'000) << "the queue never filled";
  EXPECT_GT(sent, 0);
  manager.Collect();
  EXPECT_TRUE(socket->Send("WATCHDOG=1")) << "once read, it takes messages again";
}

TEST(NotifySocket, NobodyListeningIsAFailureNotACrash) {
  // Opening succeeds without a listener; the absence shows only when something is sent.
  // ReadyThatCouldNotBeDeliveredIsSentAgain relies on this.
  auto socket = NotifySocket::Open("@" + UniqueName("nobody"));
  ASSERT_TRUE(socket);
  EXPECT_FALSE(socket->Send("READY=1"));
}

// The main loop's timeouts, stepped through time by the test: no wait on the real clock.
class FakePeriodic : public Periodic {
 public:
  // The first tick is due one full period from now, not at once. Disconnecting the returned
  // connection empties the timer's signal, which is how Advance knows to pass it over.
  sigc::connection Every(std::chrono::milliseconds period, std::function<void()> tick) override {
    auto& timer = *timers_.emplace_back(std::make_unique<Timer>(Timer{period, now_ + period, {}}));
    return timer.signal.connect([tick = std::move(tick)] { tick(); });
  }
  // Runs every tick that comes due within `span` from now, in time order.
  void Advance(std::chrono::milliseconds span) {
    const auto end = now_ + span;
    while (true) {
      Timer* next = nullptr;
      for (auto& timer : timers_) {
        // The strict comparison lets the timer registered first win when two are due at the same
        // moment, so the order is the same on every run.
        if (!timer->signal.empty() && timer->due <= end && (!next || timer->due < next->due))
          next = timer.get();
      }
      if (!next) break;
      // The clock moves to the tick's own time before the tick runs, so a timer registered inside
      // it counts from there. The next due time is set first as well, so the tick sees a
      // consistent timer.
      now_ = next->due;
      next->due += next->period;
      next->signal.emit();
    }
    // Time moves on even when nothing was due, so short steps add up: 3999ms and then 1ms reach a
    // 4s tick.
    now_ = end;
  }

 private:
  struct Timer {
    std::chrono::milliseconds period;
    std::chrono::milliseconds due;
    sigc::signal<void()> signal;
  };
  // Held by pointer so that a timer stays where it is when a tick registers another and the vector
  // grows during Advance.
  std::vector<std::unique_ptr<Timer>> timers_;
  std::chrono::milliseconds now_{0};
};

class Supervision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Glib::init(); }
  std::vector<std::string> Sent() {
    std::vector<std::string> texts;
    for (const auto& message : manager_.Collect()) texts.push_back(message.text);
    return texts;
  }
  NotifyReceiver manager_{"@" + UniqueName("supervision")};
  // Bears the same name as manager_, so whatever the supervision sends arrives there. Each test
  // moves it out at most once.
  std::optional<NotifySocket> socket_ = NotifySocket::Open("@" + UniqueName("supervision"));
  FakePeriodic time_;
};

// The one property that needs the real main loop: the pings come from it.
TEST_F(Supervision, PingsTheWatchdogFromTheMainLoopOnlyWhileItTurns) {
  ServiceSupervision supervision(std::move(*socket_), 50ms);
  ASSERT_TRUE(RunUntil([&] { return manager_.Count("WATCHDOG=1") >= 5; }, 5s));
  // A main loop that does not turn sends nothing.
  const auto before = manager_.Count("WATCHDOG=1");
  // Six periods of 50ms pass while this thread sleeps. Pings from a thread of their own would go
  // on and hide a hung main loop from the watchdog.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager_.Count("WATCHDOG=1"), before);
  EXPECT_EQ(manager_.Count("READY=1"), 0u) << "ready is not the supervisor's to decide";
}

TEST_F(Supervision, PingsOnceAnIntervalAndNotAtAllWithoutAWatchdog) {
  {
    ServiceSupervision supervision(std::move(*socket_), 4s, time_);
    time_.Advance(3999ms);
    EXPECT_TRUE(Sent().empty());
    time_.Advance(1ms);
    EXPECT_EQ(Sent(), std::vector<std::string>{"WATCHDOG=1"});
    // Eight more seconds hold two ticks, at 8s and 12s, which with the first one makes three.
    time_.Advance(8s);
    EXPECT_EQ(Sent().size(), 3u);
  }
  // The fake clock outlives the supervision, so its timer must have been disconnected on
  // destruction; otherwise the tick would call into an object that is gone.
  time_.Advance(8s);
  EXPECT_EQ(Sent().size(), 3u) << "no ping once the supervision is gone";

  ServiceSupervision without(*NotifySocket::Open("@" + UniqueName("supervision")), std::nullopt,
                             time_);
  time_.Advance(1h);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(Supervision, ReadyCarriesTheStatusThenOnlyChangesFollowAtMostOnceAPeriod) {
  ServiceSupervision supervision(std::move(*socket_), std::nullopt, time_);
  std::string status = "first";
  // The supervision gets a function, not a text, and asks it again each period. That is why
  // assigning to `status` below is enough to change what is sent.
  supervision.Ready([&] { return status; });
  EXPECT_EQ(Sent(), std::vector<std::string>{"READY=1\nSTATUS=first"}) << "at once";

  time_.Advance(10s);
  EXPECT_EQ(manager_.Collect().size(), 1u) << "an unchanged status is not sent again";

  status = "second";
  // The clock stands at 10s, a period boundary, so 999ms falls just short of the next one.
  // "second" goes out at 11s, and "third", set right after it, has to wait until 12s.
  time_.Advance(999ms);
  EXPECT_EQ(manager_.Collect().size(), 1u) << "at the next period, not before";
  time_.Advance(1ms);
  status = "third";
  time_.Advance(999ms);
  EXPECT_EQ(manager_.Collect().size(), 2u) << "at most once a period";
  time_.Advance(1ms);
  // A reference to the receiver's own list, so it also shows the third message, which is collected
  // only on the next line.
  const auto& m = manager_.messages();
  ASSERT_EQ(manager_.Collect().size(), 3u);
  EXPECT_EQ(m[1].text, "STATUS=second");
  EXPECT_EQ(m[2].text, "STATUS=third");

  // Stopping is the last word: the later change of status produces no message, and the total stays
  // at four.
  supervision.Stopping();
  status = "after";
  time_.Advance(10s);
  ASSERT_EQ(manager_.Collect().size(), 4u);
  EXPECT_EQ(manager_.messages()[3].text, "STOPPING=1");
}

// A start-up box makes the kiosk ready early; the window shown later only changes the status.
TEST_F(Supervision, ReadyAgainSwitchesTheStatusWithoutASecondReady) {
  ServiceSupervision supervision(std::move(*socket_), std::nullopt, time_);
  supervision.Ready([] { return "box"; });
  time_.Advance(5s);
  // Replaces the source of the status. READY=1 has already been delivered, so the new text goes
  // out as a plain status change.
  supervision.Ready([] { return "window"; });
  time_.Advance(5s);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"READY=1\nSTATUS=box", "STATUS=window"}));
}

TEST_F(Supervision, ReadyThatCouldNotBeDeliveredIsSentAgain) {
  const std::string late = "@" + UniqueName("late");
  auto socket = NotifySocket::Open(late);
  ServiceSupervision supervision(std::move(*socket), std::nullopt, time_);
  supervision.Ready([] { return "up"; });  // nobody listens yet
  NotifyReceiver manager(late);
  // A datagram sent before the receiver was bound is lost, not kept for it, so the first attempt
  // leaves no trace here.
  EXPECT_TRUE(manager.Collect().empty());
  // One period later the whole message is repeated, READY=1 included, not just the status. Once
  // delivered it is not sent again.
  time_.Advance(1s);
  ASSERT_EQ(manager.Collect().size(), 1u);
  EXPECT_EQ(manager.messages()[0].text, "READY=1\nSTATUS=up");
  time_.Advance(5s);
  EXPECT_EQ(manager.Collect().size(), 1u);
}

}  // namespace
}  // namespace corvent::app
