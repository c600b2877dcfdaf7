// Driving the default GLib main context from a test: until a condition holds, for a while, or
// through what is ready now.
#pragma once

#include <glibmm/exceptionhandler.h>
#include <glibmm/init.h>
#include <glibmm/main.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace corvent::testing {

// Generous: CI is a loaded 2-core machine. Waits end as soon as their condition holds.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

inline void InitGlib() { Glib::init(); }

// Runs the default main context until done() holds or the time is up; returns done().
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto context = Glib::MainContext::get_default();
  // Wakes the blocking iteration now and then, so done() is checked even when nothing fires.
  sigc::connection tick = Glib::signal_timeout().connect([] { return true; }, 10);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    context->iteration(true);
    result = done();
  }
  tick.disconnect();
  return result;
}

inline void RunFor(std::chrono::milliseconds span) {
  RunUntil([] { return false; }, span);
}

// Dispatches whatever is ready now, without waiting.
inline void RunPending() {
  auto context = Glib::MainContext::get_default();
  while (context->iteration(false)) {
  }
}

// What reaches the application's main-loop exception handlers while this lives: each failure's
// text, in order.
class ApplicationFailures {
 public:
  ApplicationFailures()
      : connection_(Glib::add_exception_handler([this] {
          try {
            throw;
          } catch (const std::exception& e) {
            texts.push_back(e.what());
          }
        })) {}
  ~ApplicationFailures() { connection_.disconnect(); }
  ApplicationFailures(const ApplicationFailures&) = delete;
  ApplicationFailures& operator=(const ApplicationFailures&) = delete;

  std::vector<std::string> texts;

 private:
  sigc::connection connection_;
};

}  // namespace corvent::testing
