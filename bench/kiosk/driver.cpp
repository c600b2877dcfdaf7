// corvent-bench-kiosk: benchmarks of the real kiosk program, run under a display (tests/
// with-xvfb) with its reservation page and its dispenser simulated on this machine. Every
// figure is printed beside a peer measured in the same run, as Markdown table rows.
//
//   corvent-bench-kiosk [--work DIR] serve -- COMMAND [ARG]...
//       runs COMMAND while the kiosk is up (KIOSK_PORT and KIOSK_PID in its environment),
//       then waits until the kiosk is idle and stops it
//   corvent-bench-kiosk [--work DIR] roomcard-latency [--samples N] [--relay-port P]
//   corvent-bench-kiosk [--work DIR] idle-memory [--idle-seconds S]
//   corvent-bench-kiosk [--work DIR] soak [--requests N] [--bytes N] [--clients N]
//                                         [--pause-ms P] [--max-minutes M]
//   corvent-bench-kiosk [--work DIR] burst [--bursts N] [--clients N] [--limit-s S]
//                                          [--server-port P] [--peer-port P]
//   corvent-bench-kiosk [--work DIR] browsers [--runs N] [--idle-seconds S]
//       the kiosk, Cog and Chromium under cage (bench/kiosk/browsers.h); no display needed
//
// The device answers every poll and every room-card frame with 06, so the log grows by one line
// a second as it would at a site whose dispenser acknowledges.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loopback_http.h"
#include "bench/common/process.h"
#include "bench/common/stats.h"
#include "bench/common/stop_signals.h"
#include "bench/kiosk/browsers.h"
#include "bench/kiosk/kiosk_session.h"

namespace corvent::bench {

using testkit::PageServer;
namespace {

using namespace std::chrono_literals;

// The command byte of the poll frame. Frames are counted by command byte on every simulated device
// here, so polls and room cards can be told apart.
constexpr std::uint8_t kPollCommand = 0x37;
constexpr std::uint8_t kRoomCardCommand = 0x42;
constexpr std::uint8_t kAck = 0x06;
// Bounds a kiosk start in every benchmark here; StartUp gives each of its waits for a paint this
// long too.
constexpr auto kReadyLimit = std::chrono::seconds(90);
// The HTTP exchange and the wait for the frame get this limit one after the other, so a failed
// room-card sample can last about 20 s.
constexpr auto kExchangeLimit = std::chrono::milliseconds(10000);

// Maps a command byte to the bytes the simulated device replies with. The kiosk's device and the
// peers' devices are built from the same map, so both sides of a comparison see the same replies
// on the line.
std::map<std::uint8_t, Bytes> AcknowledgingDevice() {
  return {{kPollCommand, {kAck}}, {kRoomCardCommand, {kAck}}};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
// The divisor is a double, so fractions survive: 1536 KiB gives 1.5, where an integer division
// would give 1.
double MiB(long kib) { return kib / 1024.0; }

// Formats with a fixed number of decimals, so the table columns stay comparable. snprintf cuts a
// very long number to 63 characters instead of writing past the buffer.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Ratio(3, 2) gives "1.50". A zero divisor, as from a peer without samples or one whose CPU
// reading did not move, gives "n/a" and no infinity in the table.
std::string Ratio(double a, double b) { return b > 0 ? Fixed(a / b, 2) : "n/a"; }

// Device bytes as a dispenser might send them: every value, in turn.
Bytes DeviceBytes(std::size_t count) {
  Bytes bytes(count);
  // The step 7 is odd, so it shares no factor with 256 and every run of 256 bytes holds each value
  // once: 0, 7, 14, up to 252 at i = 36, then 259, which the cast wraps to 3.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

// --- serve -------------------------------------------------------------------------------

int Serve(const std::string& work, const std::vector<std::string>& command) {
  // Exit status 2 marks a usage error throughout this program; 1 means the run itself failed.
  if (command.empty()) {
    std::cerr << "serve: no command after --\n";
    return 2;
  }
  // The site is fixed before the session starts, because its HTTP port goes both into the
  // environment here and into the kiosk.
  const Site site = BuiltSite();
  ::setenv("KIOSK_PORT", std::to_string(site.http_port).c_str(), 1);
  KioskSession session(site, work, AcknowledgingDevice());
  // Both the process id and the command wait for this: a command started earlier could find the
  // port still closed.
  session.WaitReady(kReadyLimit);
  // No other thread here reads the environment.
  ::setenv("KIOSK_PID", std::to_string(session.pid()).c_str(), 1);
  std::cerr << "kiosk ready on 127.0.0.1:" << site.http_port << "\n";
  // Started after both setenv calls, since a child gets the environment as it stands when it is
  // created.
  ChildProcess child(command);
  // Wait returns true once the command has ended. Until then each 200 ms slice leaves room to
  // notice a stop request or the death of the kiosk.
  while (!child.Wait(200ms)) {
    // 130 is the shell's convention for a program ended by an interrupt (128 + 2). The other
    // benchmarks return it as well.
    if (StopSignals::requested()) return 130;
    // Without this look, a command that waits on a dead kiosk could keep the benchmark running for
    // as long as the command likes.
    if (!session.Running()) {
      std::cerr << "the kiosk ended while '" << command[0] << "' ran; see " << session.log_path()
                << "\n";
      return 1;
    }
  }
  // Read before WaitQuiet, so the two counts in the message show the backlog: 40 here and 100
  // afterwards means 60 frames reached the device after the command had ended.
  const auto frames_at_end = session.device().FrameCount(kRoomCardCommand);
  const auto ended = Clock::now();
  session.WaitQuiet(120s);
  std::cerr << "kiosk: " << frames_at_end << " room-card frames had reached the device when '"
            << command[0] << "' ended, " << session.device().FrameCount(kRoomCardCommand)
            << " when the kiosk was idle again " << Fixed(Seconds(Clock::now() - ended), 1)
            << " s later\n";
  // The command's own exit status is passed on, so 3 stays 3. A command killed by a signal has no
  // exit status and gives 1.
  return WIFEXITED(child.status()) ? WEXITSTATUS(child.status()) : 1;
}

// --- room-card request to frame ----------------------------------------------------------

struct RoomCardTarget {
  std::string name;
  std::uint16_t port;
  // Not owned. The device is a local of RoomCardLatency, or belongs to its session, and outlives
  // the targets.
  PtyDevice* device;
  // Microseconds per kept sample. Failed requests and the warm-up leave no entry, so the
  // percentiles cover successful requests only.
  std::vector<double> frame_us;
  // Counts failures of the warm-up too, because MeasureRoomCard looks at its keep flag only after
  // a success.
  std::size_t failures = 0;
};

// One request, timed from before the connection to the frame's arrival at the device.
void MeasureRoomCard(RoomCardTarget& target, bool keep) {
  // Counted before the request goes out. The frame may reach the device before the HTTP answer has
  // been read; with 7 frames seen, the wait below is for one beyond the seventh, even if it is
  // already there.
  const std::uint64_t seen = target.device->FrameCount(kRoomCardCommand);
  const auto start = Clock::now();
  const auto response = HttpExchange(target.port, GetRequest("/ROOMCARD"), kExchangeLimit);
  // Runs even when the exchange failed. A frame that still arrives within the limit is then part
  // of the next sample's seen count and can't be taken for that sample's own frame.
  const auto arrival = target.device->WaitForFrame(kRoomCardCommand, seen, kExchangeLimit);
  if (!response || StatusCode(*response) != 200 || !arrival) {
    ++target.failures;
    return;
  }
  // The clock stops at the arrival time the device recorded, not at the moment this thread woke up
  // or finished reading the HTTP answer.
  if (keep) target.frame_us.push_back(Micros(*arrival - start));
}

int RoomCardLatency(const std::string& work, std::size_t samples, std::uint16_t relay_port) {
  const Site site = BuiltSite();
  KioskSession session(site, work, AcknowledgingDevice());
  session.WaitReady(kReadyLimit);

  // Declared before the relay process that opens its path, so it is destroyed after that process
  // object.
  PtyDevice relay_device("", AcknowledgingDevice());
  ChildProcess relay({CORVENT_BENCH_RELAY_PROGRAM, "--port", std::to_string(relay_port), "--device",
                      relay_device.path()},
                     work + "/relay.log");
  // Allows about 5 s (100 tries, 50 ms apart) for the relay to open its port. A relay that still
  // refuses shows up as failed requests in the table.
  for (int i = 0; i < 100 && !Accepts(relay_port); ++i) SleepUnlessStopped(50ms);

  // The order counts: the ratio row reads index 0 as the kiosk and index 1 as the peer. The empty
  // braces are the sample list; the failure count takes its default.
  std::vector<RoomCardTarget> targets{
      {"kiosk (corvent)", site.http_port, &session.device(), {}},
      {"peer (corvent-bench-relay)", relay_port, &relay_device, {}}};
  // The samples are split over rounds that alternate between the two servers, so a slow spell of
  // the machine doesn't fall on one of them alone. The division drops the rest: 2000 samples give
  // 400 a round, and 2003 give 400 as well.
  constexpr int kRounds = 5;
  constexpr int kWarmUp = 50;
  // A guest's page asks once and waits; a short pause lets each run start from idle.
  constexpr auto kPause = 5ms;
  // Both servers are warmed up before the first timed round, so first-use costs such as cold
  // caches stay out of the samples.
  for (auto& target : targets) {
    for (int i = 0; i < kWarmUp && !StopSignals::requested(); ++i) {
      MeasureRoomCard(target, false);
      SleepUnlessStopped(kPause);
    }
  }
  for (int round = 0; round < kRounds && !StopSignals::requested(); ++round) {
    for (auto& target : targets) {
      for (std::size_t i = 0; i < samples / kRounds && !StopSignals::requested(); ++i) {
        MeasureRoomCard(target, true);
        SleepUnlessStopped(kPause);
      }
    }
  }
  // A stopped run prints no table, since its rounds may cover the two servers unequally.
  if (StopSignals::requested()) return 130;

  std::cout << "\n### Room-card request to frame on the line\n\n"
            << "From before connecting to the kiosk's HTTP port with `GET /ROOMCARD` to the read "
               "of `01 42` at the device end of the pseudo-terminal.\n\n"
            << "| | p50 (µs) | p99 (µs) | mean (µs) | max (µs) | samples | failed |\n"
            << "|---|---|---|---|---|---|---|\n";
  std::vector<Summary> summaries;
  for (auto& target : targets) {
    const Summary s = Summarize(target.frame_us);
    summaries.push_back(s);
    std::cout << "| " << target.name << " | " << Fixed(s.p50, 0) << " | " << Fixed(s.p99, 0)
              << " | " << Fixed(s.mean, 0) << " | " << Fixed(s.max, 0) << " | " << s.count << " | "
              << target.failures << " |\n";
  }
  // Below 1.00 the kiosk was quicker. The maximum gets no ratio, as it rests on a single sample
  // each.
  std::cout << "| ratio kiosk/peer | " << Ratio(summaries[0].p50, summaries[1].p50) << " | "
            << Ratio(summaries[0].p99, summaries[1].p99) << " | "
            << Ratio(summaries[0].mean, summaries[1].mean) << " | | | |\n";
  // One failed request on either side is enough for a nonzero exit, even though the table has been
  // printed.
  return targets[0].failures + targets[1].failures == 0 ? 0 : 1;
}

// --- idle CPU and memory -----------------------------------------------------------------

struct Memory {
  // Zero doubles as "no sample yet": Soak tests for it before it fills its one-time samples.
  long rss_kib = 0;
  // Proportional size splits a shared page among the processes that map it, so a sum over the tree
  // doesn't count the same page twice as a sum of resident sizes would.
  long tree_pss_kib = 0;
};

// A process whose resident size can't be read gives 0 and no error, so callers check separately
// that the kiosk is still running.
Memory Sample(pid_t pid) { return {ResidentKiB(pid).value_or(0), TreeProportionalKiB(pid)}; }

int IdleAndMemory(const std::string& work, int idle_seconds) {
  const Site site = BuiltSite();
  KioskSession session(site, work, AcknowledgingDevice());
  // The extra query word makes the bare window's request distinct from the kiosk's on the shared
  // page server. "/home" becomes "/home?peer" and "/home?x=1" becomes "/home?x=1&peer".
  const std::string peer_target =
      site.home_target + (site.home_target.find('?') == std::string::npos ? "?" : "&") + "peer";
  // The page comes from the session's own server, so this process must not outlive the session;
  // being declared later, it is destroyed first.
  ChildProcess peer({CORVENT_BENCH_WEBVIEW_PROGRAM, session.pages().Url(peer_target)},
                    work + "/webview.log");
  // With the bare window, the idle peer: the kiosk's line work alone, against a device of its
  // own that answers its polls as the kiosk's does.
  PtyDevice line_device("", AcknowledgingDevice());
  ChildProcess line_peer({CORVENT_BENCH_LINE_PEER_PROGRAM, line_device.path()},
                         work + "/line-peer.log");
  session.WaitReady(kReadyLimit);
  // Up to a minute (600 looks, 100 ms apart) for the bare window to ask for its page, cut short by
  // a stop request or by the window's exit. The count is tested again below, which covers each way
  // out of the loop.
  for (int i = 0; i < 600 && session.pages().Count(peer_target) == 0; ++i) {
    if (!SleepUnlessStopped(100ms) || !peer.Running()) break;
  }
  if (session.pages().Count(peer_target) == 0) {
    std::cerr << "the bare browser window never asked for its page; see " << work
              << "/webview.log\n";
    return 1;
  }
  // Lets the work of loading the pages die down, so it doesn't count as idle CPU or distort the
  // memory at the start.
  SleepUnlessStopped(5s);
  const Memory kiosk_start = Sample(session.pid());
  const Memory peer_start = Sample(peer.pid());

  // The idle minute, for the kiosk, the bare window and sleep side by side.
  ChildProcess sleeper({"/bin/sleep", std::to_string(idle_seconds)});
  const auto begin = Clock::now();
  // The CPU counters grow over a process's whole life, so only differences mean anything. The
  // readings after the window follow the same order as these, which keeps the span of each nearly
  // equal.
  const double kiosk_cpu0 = CpuSeconds(session.pid()).value_or(0);
  const double kiosk_tree0 = TreeCpuSeconds(session.pid());
  const double peer_cpu0 = CpuSeconds(peer.pid()).value_or(0);
  const double peer_tree0 = TreeCpuSeconds(peer.pid());
  const double line_cpu0 = CpuSeconds(line_peer.pid()).value_or(0);
  const std::uint64_t line_polls0 = line_device.FrameCount(kPollCommand);
  const std::uint64_t polls0 = session.device().FrameCount(kPollCommand);
  // Looks every 100 ms, so the window can run a little past idle_seconds. The shares are therefore
  // taken over the measured wall time, not over the requested one.
  while (!sleeper.Wait(100ms)) {
    if (StopSignals::requested()) return 130;
  }
  const double wall = Seconds(Clock::now() - begin);
  const double kiosk_cpu = CpuSeconds(session.pid()).value_or(0) - kiosk_cpu0;
  const double kiosk_tree = TreeCpuSeconds(session.pid()) - kiosk_tree0;
  const double peer_cpu = CpuSeconds(peer.pid()).value_or(0) - peer_cpu0;
  const double peer_tree = TreeCpuSeconds(peer.pid()) - peer_tree0;
  // The line peer is read as a single process and has no tree figure. The combined idle peer adds
  // this same value to both the bare window's process and its tree.
  const double line_cpu = CpuSeconds(line_peer.pid()).value_or(0) - line_cpu0;
  const std::uint64_t line_polls = line_device.FrameCount(kPollCommand) - line_polls0;
  const std::uint64_t polls = session.device().FrameCount(kPollCommand) - polls0;

  // The log to its cap: one line per device byte.
  constexpr std::size_t kCapBytes = 12000;
  // The same block is used for both fills, so the second adds as many log lines as the first.
  const Bytes bytes = DeviceBytes(kCapBytes);
  // The reading pairs with the one after WaitQuiet, so the CPU covers the lines the kiosk still
  // had to add after the last byte was pushed.
  const double cap_cpu0 = CpuSeconds(session.pid()).value_or(0);
  // Push reports how many bytes it got onto the line before its deadline or a stop. The text under
  // the table prints that number, not the 12000 asked for.
  const std::size_t cap_pushed =
      session.device().Push(bytes, Clock::now() + 120s, StopSignals::flag());
  // Must come before the samples: measured straight after the push, the memory would include bytes
  // and log lines the kiosk was still working through.
  session.WaitQuiet(120s);
  const double cap_cpu = CpuSeconds(session.pid()).value_or(0) - cap_cpu0;
  // Bytes the kiosk had not taken from the line even after the wait; anything above 0 means the
  // fill was incomplete.
  const int cap_unread = session.device().QueuedForKiosk();
  const Memory kiosk_cap = Sample(session.pid());
  const Memory peer_cap = Sample(peer.pid());
  // A second fill with the log already at its cap. New lines should now replace old ones, so
  // growth between this sample and the one before points at memory held outside the log.
  session.device().Push(bytes, Clock::now() + 120s, StopSignals::flag());
  session.WaitQuiet(120s);
  const Memory kiosk_cap2 = Sample(session.pid());
  // Tested only now because the pushes are handed the stop flag and can end early; figures from a
  // shortened fill must not be printed.
  if (StopSignals::requested()) return 130;
  // A kiosk that has ended would otherwise appear as a row of zeros from Sample.
  if (!session.Running()) {
    std::cerr << "the kiosk ended; see " << session.log_path() << "\n";
    return 1;
  }

  // Share of one core: 0.6 CPU seconds over a 60 s window give "1.000 %". Work on several threads
  // at once can take it above 100.
  const auto percent = [&](double cpu) { return Fixed(100.0 * cpu / wall, 3) + " %"; };
  std::cout << "\n### Idle cost\n\n"
            << "CPU time (user + system) over the same " << Fixed(wall, 1)
            << " s, the kiosk polling the device every second (" << polls
            << " polls, each answered with 06, one log line each).\n\n"
            << "| | CPU s | share of one core | process tree CPU s |\n"
            << "|---|---|---|---|\n"
            << "| kiosk (corvent) | " << Fixed(kiosk_cpu, 2) << " | " << percent(kiosk_cpu) << " | "
            << Fixed(kiosk_tree, 2) << " |\n"
            << "| peer: `sleep " << idle_seconds << "` | " << Fixed(sleeper.cpu_seconds(), 4)
            << " | " << percent(sleeper.cpu_seconds()) << " | |\n"
            << "| bare browser window (corvent-bench-webview) | " << Fixed(peer_cpu, 2) << " | "
            << percent(peer_cpu) << " | " << Fixed(peer_tree, 2) << " |\n"
            << "| ratio kiosk/sleep | " << Ratio(kiosk_cpu, sleeper.cpu_seconds()) << " | | |\n"
            << "| ratio kiosk/bare window | " << Ratio(kiosk_cpu, peer_cpu) << " | | "
            << Ratio(kiosk_tree, peer_tree) << " |\n"
            << "| line peer (corvent-bench-line-peer: 50 ms look, " << line_polls << " polls) | "
            << Fixed(line_cpu, 2) << " | " << percent(line_cpu) << " | |\n"
            << "| idle peer: bare window + line peer | " << Fixed(peer_cpu + line_cpu, 2) << " | "
            << percent(peer_cpu + line_cpu) << " | " << Fixed(peer_tree + line_cpu, 2) << " |\n"
            << "| ratio kiosk/idle peer | " << Ratio(kiosk_cpu, peer_cpu + line_cpu) << " | | "
            << Ratio(kiosk_tree, peer_tree + line_cpu) << " |\n";

  std::cout << "\n### Memory\n\n"
            << "Resident size (VmRSS) of the main process, and proportional size (PSS) summed "
               "over the process and its helpers (the browser engine's web and network "
               "processes), in MiB.\n\n"
            << "| | kiosk RSS | peer RSS | ratio | kiosk tree PSS | peer tree PSS | ratio |\n"
            << "|---|---|---|---|---|---|---|\n";
  // The first sample is the kiosk's and the second the peer's. The ratios use the raw KiB values,
  // as the unit cancels out.
  const auto row = [](const std::string& name, const Memory& k, const Memory& p) {
    std::cout << "| " << name << " | " << Fixed(MiB(k.rss_kib), 1) << " | "
              << Fixed(MiB(p.rss_kib), 1) << " | " << Ratio(k.rss_kib, p.rss_kib) << " | "
              << Fixed(MiB(k.tree_pss_kib), 1) << " | " << Fixed(MiB(p.tree_pss_kib), 1) << " | "
              << Ratio(k.tree_pss_kib, p.tree_pss_kib) << " |\n";
  };
  row("at start, page loaded", kiosk_start, peer_start);
  row("log at its cap (" + std::to_string(kCapBytes) + " device bytes)", kiosk_cap, peer_cap);
  // The peer columns stay empty because the bare window has no device and so nothing to fill.
  std::cout << "| " << kCapBytes << " more device bytes | " << Fixed(MiB(kiosk_cap2.rss_kib), 1)
            << " | | | " << Fixed(MiB(kiosk_cap2.tree_pss_kib), 1) << " | | |\n"
            << "\nPeer: corvent-bench-webview, a bare window with one browser view showing the "
               "same page. Filling the log took the kiosk "
            << Fixed(cap_cpu, 2) << " CPU s for " << cap_pushed << " bytes (" << cap_unread
            << " left unread).\n";
  return 0;
}

// --- burst of room-card connections ------------------------------------------------------

struct BurstTarget {
  std::string name;
  std::uint16_t port;
  // Not owned. A null pointer also switches off the wait for idle and the frame count in RunBurst,
  // and prints "-" in the table.
  PtyDevice* device;  // the whole kiosk's, else none
  // One entry for each burst whose client printed a result, in seconds.
  std::vector<double> last_answer_s;
  std::uint64_t answered = 0;
  std::uint64_t unanswered = 0;
  std::uint64_t frames = 0;
  // Counts clients that printed no usable result. Connections left unanswered are a finding and
  // are kept in their own count.
  std::uint64_t failures = 0;
};

// One burst from the asyncio client, a process of its own; for the whole kiosk, once it is
// idle again, the room-card frames the burst gave.
void RunBurst(BurstTarget& target, KioskSession& session, const std::string& work, int clients,
              int limit_s) {
  // Taken before the client starts, so the difference at the end belongs to this burst alone.
  const std::uint64_t frames_before =
      target.device != nullptr ? target.device->FrameCount(kRoomCardCommand) : 0;
  const std::string output = work + "/burst-client.out";
  ChildProcess client({"/usr/bin/python3", CORVENT_BENCH_BURST_CLIENT, std::to_string(target.port),
                       std::to_string(clients), std::to_string(limit_s)},
                      output);
  // A stop leaves the target without an entry for this burst. That does no harm, because Bursts
  // then returns before it prints.
  while (!client.Wait(200ms)) {
    if (StopSignals::requested()) return;
  }
  // Read only after the client has ended, so the result can't be seen half written.
  std::ifstream in(output);
  std::string word;
  std::uint64_t answered = 0;
  std::uint64_t unanswered = 0;
  double last = 0;
  bool parsed = false;
  // Skips any other words until BURST, then reads three pairs of label and number. The labels are
  // thrown away, so the position decides: "BURST a 1990 b 10 c 14.2" gives 1990 answered, 10
  // unanswered and 14.2 s. With several such lines the last one counts.
  while (in >> word) {
    if (word != "BURST") continue;
    std::string label;
    in >> label >> answered >> label >> unanswered >> label >> last;
    // A line cut short or a word in place of a number puts the stream into its failed state, which
    // clears this flag and also ends the loop.
    parsed = static_cast<bool>(in);
  }
  if (!parsed) {
    ++target.failures;
    std::cerr << "burst client against " << target.name << " printed no result; see " << output
              << "\n";
    return;
  }
  // The counts add up over the bursts, while the times are kept one by one for the median.
  target.answered += answered;
  target.unanswered += unanswered;
  // A client left without an answer waited the whole limit.
  target.last_answer_s.push_back(unanswered > 0 ? std::max<double>(last, limit_s) : last);
  // Goes to standard error so that standard output holds nothing but the Markdown.
  std::cerr << "burst: " << target.name << ": " << answered << " answered, " << unanswered
            << " unanswered within " << limit_s << " s, last answer after " << Fixed(last, 2)
            << " s\n";
  // The kiosk may answer a request well before its frame goes out, so the frames are counted once
  // it is idle. The wait also keeps this burst's backlog from running on into the next target's
  // burst.
  if (target.device != nullptr) {
    session.WaitQuiet(120s);
    target.frames += target.device->FrameCount(kRoomCardCommand) - frames_before;
  }
}

int Bursts(const std::string& work, int bursts, int clients, int limit_s, std::uint16_t server_port,
           std::uint16_t peer_port) {
  const Site site = BuiltSite();
  KioskSession session(site, work, AcknowledgingDevice());
  session.WaitReady(kReadyLimit);
  // All three servers stay up for the whole run, so no burst includes a start-up.
  ChildProcess server({CORVENT_BENCH_HTTP_SERVER_PROGRAM, std::to_string(server_port)},
                      work + "/server.log");
  ChildProcess peer({"/usr/bin/python3", CORVENT_BENCH_ACCEPT_LOOP_PEER, std::to_string(peer_port)},
                    work + "/peer.log");
  // Waits until both helper servers take connections, with 100 tries 50 ms apart. The kiosk needs
  // no such check after WaitReady.
  for (int i = 0; i < 100 && !(Accepts(server_port) && Accepts(peer_port)); ++i) {
    SleepUnlessStopped(50ms);
  }
  // The ratio rows rely on this order: 0 is the kiosk, 1 the server alone and 2 the peer. The two
  // without a device give no frame count.
  std::vector<BurstTarget> targets{
      {"kiosk (corvent)", site.http_port, &session.device(), {}},
      {"server alone (corvent-http-bench-server)", server_port, nullptr, {}},
      {"peer: asyncio accept loop, backlog 15", peer_port, nullptr, {}}};
  // Each round visits the three targets once, so a change in the machine's load over the run
  // touches them alike.
  for (int round = 0; round < bursts && !StopSignals::requested(); ++round) {
    for (auto& target : targets) {
      RunBurst(target, session, work, clients, limit_s);
      // The server side's TIME_WAIT sockets and the machine settle between bursts.
      SleepUnlessStopped(2s);
    }
  }
  if (StopSignals::requested()) return 130;
  // A kiosk that died midway would show up as unanswered clients, which could be mistaken for a
  // slow server.
  if (!session.Running()) {
    std::cerr << "the kiosk ended; see " << session.log_path() << "\n";
    return 1;
  }

  std::cout << "\n### Burst of room-card connections\n\n"
            << bursts << " bursts of " << clients
            << " `GET /ROOMCARD` connections opened at once by one asyncio client (a process of "
               "its own), each client giving up after "
            << limit_s
            << " s; the three servers in turn. Time to the last answer: median over the bursts; "
               "a burst with a client left unanswered counts the whole limit.\n\n"
            << "| | last answer, median (s) | each burst (s) | unanswered within " << limit_s
            << " s | answers | room-card frames |\n"
            << "|---|---|---|---|---|---|\n";
  std::vector<double> medians;
  // Keeps the medians in target order for the two ratio rows, and lists the single bursts beside
  // them so that one odd burst can be seen.
  for (auto& target : targets) {
    const Summary s = Summarize(target.last_answer_s);
    medians.push_back(s.p50);
    std::string each;
    for (double t : target.last_answer_s) each += (each.empty() ? "" : ", ") + Fixed(t, 1);
    std::cout << "| " << target.name << " | " << Fixed(s.p50, 2) << " | " << each << " | "
              << target.unanswered << " | " << target.answered << " | "
              << (target.device != nullptr ? std::to_string(target.frames) : "-") << " |\n";
  }
  // Both rows divide by the same peer. Comparing them shows how much of the kiosk's time comes
  // from the program around its server.
  std::cout << "| ratio kiosk/peer | " << Ratio(medians[0], medians[2]) << " | | | | |\n"
            << "| ratio server alone/peer | " << Ratio(medians[1], medians[2]) << " | | | | |\n";
  // Unanswered connections don't affect the exit status; only a client without a result does.
  std::uint64_t failures = 0;
  for (const auto& target : targets) failures += target.failures;
  return failures == 0 ? 0 : 1;
}

// --- soak --------------------------------------------------------------------------------

int Soak(const std::string& work, std::uint64_t requests, std::uint64_t device_bytes, int clients,
         int pause_ms, int max_minutes) {
  const Site site = BuiltSite();
  KioskSession session(site, work, AcknowledgingDevice());
  session.WaitReady(kReadyLimit);
  const auto begin = Clock::now();
  // One deadline for the clients, the byte pusher and the watching loop, so they run out of time
  // together.
  const auto deadline = begin + std::chrono::minutes(max_minutes);
  // The kiosk has been polling since its start; subtracting this leaves the polls made during the
  // load.
  const std::uint64_t polls_at_start = session.device().FrameCount(kPollCommand);

  // Hands out request numbers to the client threads. It can end slightly above the number of
  // requests, as each client draws one more before it sees that none are left.
  std::atomic<std::uint64_t> next_request{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> frames_late{0};
  std::atomic<std::uint64_t> pushed{0};
  // Raised by the watching loop when the kiosk dies and again before the join. Clients and pusher
  // look at it between two steps, not in the middle of one.
  std::atomic<bool> give_up{false};
  // The kiosk's documents in turn, the room card last of each four. The kiosk answers before
  // its main thread has added the lines; each client then waits for a room-card frame at the
  // device. That is no pacing (another client's frame will do): the kiosk's own bound on the
  // requests awaiting its main thread is what keeps the clients from running ahead.
  const std::vector<std::string> documents{"/CleanScreen.html", "/index.html",
                                           "/resv_statuses/other?x=1", "/ROOMCARD"};
  // The threads hold references to the locals above, so each way out of the watching loop has to
  // reach the join below before this function returns.
  std::vector<std::thread> loaders;
  for (int c = 0; c < clients; ++c) {
    loaders.emplace_back([&] {
      while (!give_up && !StopSignals::requested() && Clock::now() < deadline) {
        // The atomic increment returns the old value, so no two clients get the same number.
        const std::uint64_t i = next_request++;
        if (i >= requests) break;
        // The number picks the document whichever client drew it: 0 asks for /CleanScreen.html, 3
        // for /ROOMCARD, 4 starts over. A quarter of the requests are thus room cards, for any
        // number of clients.
        const std::string& document = documents[i % documents.size()];
        const std::uint64_t seen = session.device().FrameCount(kRoomCardCommand);
        const auto response = HttpExchange(site.http_port, GetRequest(document), kExchangeLimit);
        // The conditional yields one of the two counters itself, so exactly one goes up per
        // request; a missing answer and a status other than 200 both count as failed.
        ++(response && StatusCode(*response) == 200 ? answered : failed);
        // The limit is longer than kExchangeLimit because under this load the main thread may be
        // far behind the HTTP answers.
        if (document == "/ROOMCARD" &&
            !session.device().WaitForFrame(kRoomCardCommand, seen, std::chrono::seconds(60))) {
          ++frames_late;
        }
        if (pause_ms > 0) SleepUnlessStopped(std::chrono::milliseconds(pause_ms));
      }
    });
  }
  loaders.emplace_back([&] {
    // 4096 is 16 times 256, so a chunk holds each byte value 16 times and the pattern runs on
    // unbroken from one chunk to the next.
    const Bytes chunk = DeviceBytes(4096);
    // This thread is the only writer of the counter, so it can't change between this test and the
    // subtraction below. The watching loop merely reads it.
    while (pushed < device_bytes && !give_up && !StopSignals::requested()) {
      // The last chunk is cut to fit: 10,000,000 bytes are 2441 full chunks and one of 1664.
      const std::size_t n = std::min<std::uint64_t>(chunk.size(), device_bytes - pushed);
      const std::size_t sent =
          session.device().Push(std::span(chunk.data(), n), deadline, StopSignals::flag());
      pushed += sent;
      // A short count means that Push ran into the deadline or a stop, so another try would gain
      // nothing.
      if (sent < n) break;
    }
  });

  // This and the next sample are filled once, by the first pass of the loop that meets their
  // condition; a resident size of zero marks them as still open.
  Memory first_minute;
  Memory requests_finished;
  double requests_seconds = 0;
  long peak_rss = 0;
  auto next_report = begin + 60s;
  // Progress goes to standard error; standard output keeps only the figures.
  std::cerr << "soak: " << requests << " requests over " << clients << " connections at a time, "
            << device_bytes << " device bytes, at most " << max_minutes << " minutes\n"
            << std::flush;
  for (;;) {
    // The second half already holds when the last number has been handed out, while a few requests
    // may still be under way. The join below waits for those.
    const bool requests_done = answered + failed >= requests || next_request >= requests;
    if ((requests_done && pushed >= device_bytes) || Clock::now() > deadline ||
        StopSignals::requested()) {
      break;
    }
    // Checked on each pass so that a dead kiosk ends the soak within about a second, not after
    // each remaining request has failed in turn.
    if (!session.Running()) {
      give_up = true;
      break;
    }
    SleepUnlessStopped(1s);
    const Memory now = Sample(session.pid());
    // Sampled about once a second, so a shorter peak can go unnoticed.
    peak_rss = std::max(peak_rss, now.rss_kib);
    if (first_minute.rss_kib == 0 && Clock::now() >= begin + 60s) first_minute = now;
    // Waits for results, not just for numbers handed out, so the sample is taken with no request
    // left open.
    if (requests_finished.rss_kib == 0 && answered + failed >= requests) {
      requests_finished = now;
      requests_seconds = Seconds(Clock::now() - begin);
    }
    if (Clock::now() >= next_report) {
      // Advancing from the last due time, not from now, keeps the reports on whole minutes even
      // when a pass ran late.
      next_report += 60s;
      std::cerr << "soak: " << Fixed(Seconds(Clock::now() - begin) / 60, 1) << " min, " << answered
                << " answered, " << failed << " failed, " << pushed << " device bytes, RSS "
                << Fixed(MiB(now.rss_kib), 1) << " MiB\n"
                << std::flush;
    }
  }
  // Must precede the join. A client then finishes the request it is in, including its wait for a
  // frame, and the join can take that long.
  give_up = true;
  for (auto& loader : loaders) loader.join();
  // Taken after the join, so the rates include the time of the requests that were still under way.
  const double load_seconds = Seconds(Clock::now() - begin);
  // The end sample has to show the kiosk with its backlog worked off; before that, queued lines
  // would look like memory that keeps growing.
  session.WaitQuiet(300s);
  if (!session.Running()) {
    std::cerr << "the kiosk ended during the soak; see " << session.log_path() << "\n";
    return 1;
  }
  const Memory end = Sample(session.pid());
  // The difference row is then 0, since both samples are the same one.
  if (first_minute.rss_kib == 0) first_minute = end;  // ran less than a minute
  // The kiosk's failure reports are its time-stamped lines; the toolkit's warnings are not.
  std::ifstream log(session.log_path());
  std::size_t reports = 0;
  for (std::string line; std::getline(log, line);) {
    // Looks for the 10 characters " corvent: " right after a 19-character time stamp. More than 29
    // characters are needed, so there is at least one of message text; the stamp itself isn't
    // examined.
    if (line.size() > 29 && line.compare(19, 10, " corvent: ") == 0) ++reports;
  }
  // Both loads have to be finished. Failed requests count towards completeness, as they are judged
  // separately in the exit status.
  const bool complete = answered + failed >= requests && pushed >= device_bytes;

  std::cout << "\n### Soak\n\n"
            << "One kiosk process; " << clients << " clients asking in turn for "
            << "/CleanScreen.html, /index.html, another document and /ROOMCARD (then waiting "
               "for its frame at the device)"
            << (pause_ms > 0 ? ", pausing " + std::to_string(pause_ms) + " ms after each request"
                             : std::string(" without pause"))
            << ", while the device end pushes bytes as fast as the kiosk reads them."
            << (complete ? "" : " **Stopped at the time limit before the full load.**") << "\n\n"
            << "| | |\n|---|---|\n"
            << "| wall time of the load | " << Fixed(load_seconds / 60, 1) << " min |\n"
            << "| requests answered 200 / failed | " << answered << " / " << failed << " of "
            << requests << " (" << Fixed(answered / load_seconds, 0) << " per s) |\n"
            << "| device bytes read, one log line each | " << pushed << " of " << device_bytes
            << " (" << Fixed(pushed / load_seconds, 0) << " per s) |\n"
            << "| room-card frames at the device (not within 60 s) | "
            << session.device().FrameCount(kRoomCardCommand) << " (" << frames_late << ") |\n"
            << "| poll frames at the device (one a second when the timer runs) | "
            << session.device().FrameCount(kPollCommand) - polls_at_start << " in "
            << Fixed(load_seconds, 0) << " s |\n"
            << "| device answers dropped while the line was full | "
            << session.device().answers_dropped() << " |\n"
            << "| RSS after the first minute | " << Fixed(MiB(first_minute.rss_kib), 1)
            << " MiB |\n"
            << "| RSS when the last request was answered (after " << Fixed(requests_seconds / 60, 1)
            << " min) | " << Fixed(MiB(requests_finished.rss_kib), 1) << " MiB |\n"
            << "| RSS at the end, after the kiosk caught up | " << Fixed(MiB(end.rss_kib), 1)
            << " MiB |\n"
            << "| difference | " << Fixed(MiB(end.rss_kib - first_minute.rss_kib), 1) << " MiB |\n"
            << "| highest RSS seen (sampled each second) | " << Fixed(MiB(peak_rss), 1)
            << " MiB |\n"
            << "| process tree PSS after the first minute / at the end | "
            << Fixed(MiB(first_minute.tree_pss_kib), 1) << " / " << Fixed(MiB(end.tree_pss_kib), 1)
            << " MiB |\n"
            << "| failure reports on the kiosk's standard error | " << reports << " |\n";
  // Succeeds only when the full load ran with no failed request, no late frame and no report in
  // the log. The memory figures are left for the reader to judge.
  return failed == 0 && frames_late == 0 && reports == 0 && complete ? 0 : 1;
}

// --- command line ------------------------------------------------------------------------

// From the start of the process to the first paint of the home page, for the kiosk and the
// bare browser window in turn; for the kiosk also to the first room-card frame at the device
// end, asked for from the start on until its HTTP server answers.
int StartUp(const std::string& work, int runs) {
  const Site site = BuiltSite();
  const std::string peer_target =
      site.home_target + (site.home_target.find('?') == std::string::npos ? "?" : "&") + "peer";
  // From the question mark on, so "/home?peer" gives "?peer". The page's paint request carries the
  // same query, which makes the address to look for "/painted?peer". The search can't come up
  // empty, since peer_target was given a "?" above if it had none.
  const std::string peer_query = peer_target.substr(peer_target.find('?'));
  std::vector<double> kiosk_paint_ms, peer_paint_ms, room_card_ms;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  // Returns false on a stop request. The last call to done catches a result that came in just as
  // the deadline passed.
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kReadyLimit;
    while (!done() && Clock::now() < deadline) {
      // The 1 ms step doesn't limit the precision, because the page server records the time of
      // each request and that time is what gets measured.
      if (!SleepUnlessStopped(std::chrono::milliseconds(1))) return false;
    }
    return done();
  };
  for (int run = 0; run < runs && !StopSignals::requested(); ++run) {
    {
      // The block ends the session, and with it the kiosk and its page server, before the bare
      // window's server below takes the page port.
      KioskSession session(site, work, AcknowledgingDevice());
      std::optional<Clock::time_point> frame;
      // Asks over and over until the server answers. The time measured thus includes the start of
      // the process, the opening of the port and the first use of the device line.
      while (!frame && Clock::now() - session.started() < kReadyLimit && session.Running() &&
             !StopSignals::requested()) {
        const auto answer =
            HttpExchange(site.http_port, GetRequest("/ROOMCARD"), std::chrono::milliseconds(1000));
        if (answer && StatusCode(*answer) == 200) {
          // The device is new in each run, so zero frames seen means its very first room-card
          // frame. If none comes in time, the value stays empty and the loop asks again.
          frame = session.device().WaitForFrame(kRoomCardCommand, 0, kExchangeLimit);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      // A run without a frame adds no sample, which the count check at the end turns into a
      // nonzero exit.
      if (frame) room_card_ms.push_back(ms(*frame - session.started()));
      // The paint may have happened while the loop above was still asking for a frame. That costs
      // nothing, as its time was recorded on arrival.
      if (wait_for([&] { return session.pages().First("/painted").has_value(); })) {
        kiosk_paint_ms.push_back(ms(*session.pages().First("/painted") - session.started()));
      }
    }
    {
      // A fresh server for each run, so First can't return the paint of an earlier one.
      PageServer pages(site.page_port);
      // Taken before the process is created, so the figure includes its creation, as the kiosk's
      // does from the session's start time.
      const auto started = Clock::now();
      ChildProcess peer({CORVENT_BENCH_WEBVIEW_PROGRAM, pages.Url(peer_target)},
                        work + "/webview.log");
      if (wait_for([&] { return pages.First("/painted" + peer_query).has_value(); })) {
        peer_paint_ms.push_back(ms(*pages.First("/painted" + peer_query) - started));
      }
      // The window has to be gone before the next run starts a kiosk, or its shutdown would
      // compete with that start.
      peer.Stop(std::chrono::milliseconds(15000));
    }
  }
  if (StopSignals::requested()) return 130;
  // A summary holds no minimum, so the table takes it from the samples themselves. It prints 0 for
  // an empty list, since min_element would then return the end, which must not be read.
  const Summary kiosk = Summarize(kiosk_paint_ms), peer = Summarize(peer_paint_ms),
                card = Summarize(room_card_ms);
  std::cout << "\n### Start-up\n\n"
            << "From the start of the process to the home page's first paint (the page asks "
               "for another address from its second animation frame), "
            << runs
            << " starts each, kiosk and bare browser window in turn; and from the start "
               "of the kiosk's process to the room-card frame at the device end, asked for over "
               "HTTP from the start on until the kiosk answers.\n\n"
            << "| | median (ms) | min (ms) | max (ms) | runs |\n|---|---|---|---|---|\n"
            << "| kiosk (corvent): first paint | " << Fixed(kiosk.p50, 0) << " | "
            << Fixed(kiosk_paint_ms.empty()
                         ? 0
                         : *std::min_element(kiosk_paint_ms.begin(), kiosk_paint_ms.end()),
                     0)
            << " | " << Fixed(kiosk.max, 0) << " | " << kiosk.count << " |\n"
            << "| bare browser window: first paint | " << Fixed(peer.p50, 0) << " | "
            << Fixed(peer_paint_ms.empty()
                         ? 0
                         : *std::min_element(peer_paint_ms.begin(), peer_paint_ms.end()),
                     0)
            << " | " << Fixed(peer.max, 0) << " | " << peer.count << " |\n"
            << "| ratio kiosk/bare window | "
            << (peer.p50 > 0 ? Fixed(kiosk.p50 / peer.p50, 2) : "n/a") << " | | | |\n"
            << "| kiosk: room-card frame at the device | " << Fixed(card.p50, 0) << " | "
            << Fixed(room_card_ms.empty()
                         ? 0
                         : *std::min_element(room_card_ms.begin(), room_card_ms.end()),
                     0)
            << " | " << Fixed(card.max, 0) << " | " << card.count << " |\n";
  // A paint or frame that never came leaves its list short of the requested runs, so comparing the
  // three counts finds it.
  const auto wanted = static_cast<std::size_t>(runs);
  return kiosk.count == wanted && peer.count == wanted && card.count == wanted ? 0 : 1;
}

constexpr const char* kUsage =
    "usage: corvent-bench-kiosk [--work DIR] serve -- COMMAND [ARG]...\n"
    "       corvent-bench-kiosk [--work DIR] roomcard-latency [--samples N] [--relay-port P]\n"
    "       corvent-bench-kiosk [--work DIR] idle-memory [--idle-seconds S]\n"
    "       corvent-bench-kiosk [--work DIR] start-up [--runs N]\n"
    "       corvent-bench-kiosk [--work DIR] soak [--requests N] [--bytes N] [--clients N]\n"
    "                                             [--pause-ms P] [--max-minutes M]\n"
    "       corvent-bench-kiosk [--work DIR] burst [--bursts N] [--clients N] [--limit-s S]\n"
    "                                              [--server-port P] [--peer-port P]\n"
    "       corvent-bench-kiosk [--work DIR] browsers [--runs N] [--idle-seconds S]\n";

// Options after the command: "--name value" pairs with integer values, positive except a pause.
bool ParseOptions(const std::vector<std::string>& args, std::map<std::string, long long>& options) {
  // Names and values come in pairs; an odd count means that one lacks its partner.
  if (args.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // The caller fills the map with the defaults, and its keys are the only names accepted. A name
    // given twice keeps the later value.
    const auto found = options.find(args[i]);
    if (found == options.end()) return false;
    char* end = nullptr;
    const long long value = std::strtoll(args[i + 1].c_str(), &end, 10);
    // "12x" stops at the x and is refused, and so is "-3". The empty string needs its own test,
    // because strtoll then leaves end on the terminating zero, just as after a good number.
    if (args[i + 1].empty() || *end != '\0' || value < 0) return false;
    // A pause of 0 means no pause, while zero runs, clients or seconds would leave nothing to
    // measure.
    if (value == 0 && args[i] != "--pause-ms") return false;
    found->second = value;
  }
  return true;
}

int Main(std::vector<std::string> args) {
  std::string work = ".";
  // Recognised only ahead of the command. After it, "--work" would be looked up among that
  // command's options and refused.
  if (args.size() >= 2 && args[0] == "--work") {
    work = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Comes before any benchmark, since they write their logs here. A directory that already exists
  // is fine; a failure throws and ends in main's handler.
  std::filesystem::create_directories(work);
  const std::string command = args[0];
  args.erase(args.begin());

  // Handled apart from the others because what follows "--" is a foreign command line, not pairs
  // of names and numbers.
  if (command == "serve") {
    if (args.empty() || args[0] != "--") {
      std::cerr << kUsage;
      return 2;
    }
    // Drops only the first "--"; a later one belongs to the command and is passed along.
    return Serve(work, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // Serves as the defaults, as the list of allowed names and, when left empty, as the sign of an
  // unknown command.
  std::map<std::string, long long> options;
  if (command == "roomcard-latency") {
    options = {{"--samples", 2000}, {"--relay-port", 18093}};
  } else if (command == "idle-memory") {
    options = {{"--idle-seconds", 60}};
  } else if (command == "start-up") {
    options = {{"--runs", 5}};
  } else if (command == "browsers") {
    options = {{"--runs", 11}, {"--idle-seconds", 30}};
  } else if (command == "burst") {
    options = {{"--bursts", 3},
               {"--clients", 2000},
               {"--limit-s", 15},
               {"--server-port", 18080},
               {"--peer-port", 18081}};
  } else if (command == "soak") {
    options = {{"--requests", 1000000},
               {"--bytes", 10000000},
               {"--clients", 2},
               {"--pause-ms", 0},
               {"--max-minutes", 45}};
  }
  if (options.empty() || !ParseOptions(args, options)) {
    std::cerr << kUsage;
    return 2;
  }
  if (command == "roomcard-latency") {
    // Checked before the cast to 16 bits, which would silently turn 70000 into 4464.
    if (options["--relay-port"] > 65535) return 2;
    return RoomCardLatency(work, static_cast<std::size_t>(options["--samples"]),
                           static_cast<std::uint16_t>(options["--relay-port"]));
  }
  if (command == "idle-memory")
    return IdleAndMemory(work, static_cast<int>(options["--idle-seconds"]));
  if (command == "start-up") return StartUp(work, static_cast<int>(options["--runs"]));
  if (command == "browsers") {
    return KioskBrowsers(work, static_cast<int>(options["--runs"]),
                         static_cast<int>(options["--idle-seconds"]));
  }
  if (command == "burst") {
    if (options["--server-port"] > 65535 || options["--peer-port"] > 65535) return 2;
    return Bursts(work, static_cast<int>(options["--bursts"]),
                  static_cast<int>(options["--clients"]), static_cast<int>(options["--limit-s"]),
                  static_cast<std::uint16_t>(options["--server-port"]),
                  static_cast<std::uint16_t>(options["--peer-port"]));
  }
  // The one command left: an unknown name kept the options empty and was turned away above.
  return Soak(work, static_cast<std::uint64_t>(options["--requests"]),
              static_cast<std::uint64_t>(options["--bytes"]),
              static_cast<int>(options["--clients"]), static_cast<int>(options["--pause-ms"]),
              static_cast<int>(options["--max-minutes"]));
}

}  // namespace
}  // namespace corvent::bench

int main(int argc, char** argv) {
  // Writing to a connection the other side has closed then fails with an error code. By default
  // the signal would end the whole benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives as long as main, so stop requests are noticed in every phase and the benchmarks can
  // leave through their normal returns.
  const corvent::bench::StopSignals stop_signals;
  // Catching here makes sure the stack is unwound, so the sessions and child processes held as
  // locals are destroyed before the program exits with 1.
  try {
    return corvent::bench::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "corvent-bench-kiosk: " << e.what() << "\n";
    return 1;
  }
}
