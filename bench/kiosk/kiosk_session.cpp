/*
 * Runs the real kiosk program as a child process between a local page server and a pseudo-terminal
 * device, for benchmarks to measure. The site values come from build-time macros, since the kiosk
 * has its addresses compiled in and the session must match them. A caller builds the session,
 * calls WaitReady before measuring, and WaitQuiet when it needs the kiosk idle again. Both waits
 * poll from the calling thread.
 */
#include "bench/kiosk/kiosk_session.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "bench/common/loopback_http.h"
#include "bench/common/stop_signals.h"

namespace corvent::bench {
namespace {

constexpr std::uint8_t kStartupCommand = 0x40;
constexpr auto kSettleTime = std::chrono::seconds(3);
// Below this share of one core the kiosk counts as idle: its own poll and log line per second
// cost far less.
constexpr double kIdleShare = 0.05;

// Gives at most the last 2000 bytes, so a 2500-byte log starts at offset 500; a file that cannot
// be opened gives an empty string.
std::string Tail(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

Site BuiltSite() {
  Site site;
  site.program = CORVENT_BENCH_KIOSK_PROGRAM;
  site.serial_device = CORVENT_BENCH_SERIAL_DEVICE;
  site.http_port = CORVENT_BENCH_HTTP_PORT;
  const std::string url = CORVENT_BENCH_HOME_URL;
  const std::string loopback = "http://127.0.0.1:";
  const auto path_start = url.find('/', loopback.size());
  if (url.rfind(loopback, 0) != 0 || path_start == std::string::npos) {
    throw std::runtime_error(
        "the kiosk under test must be built with a home address on "
        "http://127.0.0.1:PORT/..., not " +
        url);
  }
  const long port = std::stol(url.substr(loopback.size(), path_start - loopback.size()));
  if (port < 1 || port > 65535) throw std::runtime_error("bad home address port in " + url);
  site.page_port = static_cast<std::uint16_t>(port);
  site.home_target = url.substr(path_start);
  return site;
}

KioskSession::KioskSession(const Site& site, const std::string& work_dir,
                           std::map<std::uint8_t, Bytes> answers)
    : site_(site), log_path_(work_dir + "/kiosk.log") {
  std::filesystem::create_directories(std::filesystem::path(site.serial_device).parent_path());
  // Both ends must exist before the kiosk starts, because it looks for them while starting up.
  pages_ = std::make_unique<PageServer>(site.page_port);
  device_ = std::make_unique<PtyDevice>(site.serial_device, std::move(answers));
  started_ = std::chrono::steady_clock::now();
  kiosk_ = std::make_unique<ChildProcess>(std::vector<std::string>{site.program}, log_path_);
}

// The kiosk goes first so that its page and device are still there while it closes.
KioskSession::~KioskSession() {
  kiosk_.reset();
  device_.reset();
  pages_.reset();
}

void KioskSession::WaitReady(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // The three signs can come in any order, so all are checked again on each pass.
  while (pages_->Count(site_.home_target) == 0 || device_->FrameCount(kStartupCommand) == 0 ||
         !Accepts(site_.http_port)) {
    if (!kiosk_->Running()) {
      throw std::runtime_error("the kiosk ended while starting; its output:\n" + Tail(log_path_));
    }
    if (StopSignals::requested()) throw std::runtime_error("interrupted");
    if (Clock::now() > deadline) {
      throw std::runtime_error("the kiosk was not ready in time; its output:\n" + Tail(log_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This pause comes on top of the limit.
  SleepUnlessStopped(kSettleTime);
}

// Passing the limit is not an error here: the method just returns, so callers cannot tell quiet
// from timed out.
void KioskSession::WaitQuiet(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (device_->QueuedForKiosk() > 0 && Clock::now() < deadline && kiosk_->Running()) {
    if (!SleepUnlessStopped(std::chrono::milliseconds(100))) return;
  }
  const auto window = std::chrono::milliseconds(1000);
  while (Clock::now() < deadline && kiosk_->Running()) {
    const double before = CpuSeconds(pid()).value_or(0);
    if (!SleepUnlessStopped(window)) return;
    const double used = CpuSeconds(pid()).value_or(0) - before;
    // With a one-second window, under 0.05 s of CPU time counts as idle.
    if (used < kIdleShare * std::chrono::duration<double>(window).count()) break;
  }
  SleepUnlessStopped(std::chrono::seconds(2));
}

}  // namespace corvent::bench
