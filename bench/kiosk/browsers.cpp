/*
 * Compares what three programs cost to start and to leave idle while they show the same page, each
 * in its own cage compositor under one unprivileged user. KioskBrowsers checks the preconditions,
 * copies the kiosk program and takes the contenders in turn. For each turn OneStart launches the
 * program, waits until the page server reports the paint, samples CPU and memory, and ends the
 * process tree. Starts that painted are gathered by name, and their medians go to standard output
 * as a Markdown table, while progress and errors go to standard error.
 */
#include "bench/kiosk/browsers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/common/process.h"
#include "bench/common/pty_device.h"
#include "bench/common/stats.h"
#include "bench/common/stop_signals.h"
#include "bench/kiosk/kiosk_session.h"
#include "testkit/page_server.h"

namespace corvent::bench {

using testkit::PageServer;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint8_t kPollCommand = 0x37;
constexpr std::uint8_t kRoomCardCommand = 0x42;
constexpr std::uint8_t kAck = 0x06;
// The one unprivileged user of the three; cage refuses to run as root.
constexpr uid_t kUser = 64125;
// What that user reads and writes lies here, reachable wherever the clone is.
constexpr const char* kUserRoot = "/tmp/corvent-bench-browsers";
constexpr auto kPaintLimit = 60s;
// From the first paint until memory is read and idle CPU counted: the start's late work (the
// engines' caches, Chromium's helpers) is over by then.
constexpr auto kSettle = 10s;

// The name also forms the folder and log names and is the key of the results, so it must match the
// names the table at the end asks for.
struct Contender {
  std::string name;
  std::string query;                 // tells its requests for the page apart; empty for the kiosk
  std::vector<std::string> command;  // run under cage; the page's address is added
  bool kiosk = false;
};

// What one start measured. A paint_ms of -1 marks a start without a usable paint, whose other
// figures stay 0.
struct StartFigures {
  double paint_ms = 0;
  double paint_cpu_s = 0;
  double tree_pss_mib = 0;
  double main_rss_mib = 0;
  double idle_cpu_per_min = 0;
  double compositor_idle_per_min = 0;
  std::uint64_t answers = 0;  // the kiosk's device answers while idle, one log line each
};

std::optional<pid_t> ParentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain spaces or a ')', so the fields are read after the
  // last one: "12 (a) b) S 7" leaves "S 7", parent 7. A process that is gone gives empty text and
  // no result.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t parent;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

std::string NameOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// The program cage started: its child that is not the X server it may start beside it.
std::optional<pid_t> ClientOf(pid_t cage) {
  // The tree also holds the client's own helpers, so only direct children of cage qualify.
  for (const pid_t pid : ProcessTree(cage)) {
    if (pid != cage && ParentOf(pid) == cage && NameOf(pid) != "Xwayland") return pid;
  }
  return std::nullopt;
}

// The owner and mode are set on the folder alone, not on what is in it. Mode 0700 is what
// XDG_RUNTIME_DIR calls for.
void OwnedFolder(const fs::path& path, bool fresh) {
  if (fresh) fs::remove_all(path);
  fs::create_directories(path);
  if (::chown(path.c_str(), kUser, kUser) != 0 || ::chmod(path.c_str(), 0700) != 0)
    throw std::runtime_error("cannot hand " + path.string() + " to the benchmark's user");
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

StartFigures OneStart(const Contender& contender, const Site& site, const std::string& log,
                      int idle_seconds) {
  const fs::path home = fs::path(kUserRoot) / ("home-" + contender.name);
  const fs::path runtime = fs::path(kUserRoot) / ("run-" + contender.name);
  OwnedFolder(home, false);  // kept from start to start, as a kiosk's own profile would be
  // Emptied for each start, so no socket of an earlier compositor is left in the way.
  OwnedFolder(runtime, true);

  // The page server and the device are declared before cage, so if something throws, cage is
  // stopped first and they go afterwards.
  PageServer pages(site.page_port);
  std::unique_ptr<PtyDevice> device;
  std::string target = site.home_target;
  if (contender.kiosk) {
    fs::create_directories(fs::path(site.serial_device).parent_path());
    device = std::make_unique<PtyDevice>(
        site.serial_device,
        std::map<std::uint8_t, Bytes>{{kPollCommand, {kAck}}, {kRoomCardCommand, {kAck}}});
    // chown follows the symbolic link, so it is the terminal itself that changes hands.
    if (::chown(site.serial_device.c_str(), kUser, kUser) != 0)
      throw std::runtime_error("cannot hand the device's terminal to the benchmark's user");
  } else {
    // With the query "cog", "/a" becomes "/a?cog" and "/a?b=1" becomes "/a?b=1&cog". The paint is
    // then expected at "/painted" with that same query; the kiosk's has none.
    target += (target.find('?') == std::string::npos ? "?" : "&") + contender.query;
  }
  const std::string painted =
      "/painted" + (contender.kiosk ? std::string() : target.substr(target.find('?')));

  // setpriv, env and cage replace one another in the same process, so the child's pid ends up
  // being cage's, which ClientOf relies on. With -i, nothing of root's environment reaches the
  // contenders.
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(kUser),
                                   "--regid=" + std::to_string(kUser),
                                   "--clear-groups",
                                   "--",
                                   "/usr/bin/env",
                                   "-i",
                                   "PATH=/usr/bin:/bin",
                                   "LANG=C.UTF-8",
                                   "HOME=" + home.string(),
                                   "XDG_RUNTIME_DIR=" + runtime.string(),
                                   "WLR_BACKENDS=headless",
                                   "WLR_LIBINPUT_NO_DEVICES=1",
                                   "WLR_RENDERER=pixman",
                                   "LIBGL_ALWAYS_SOFTWARE=1",
                                   "/usr/bin/cage",
                                   "--"};
  if (contender.kiosk) {
    // Settings tried on the kiosk alone, as NAME=value words: they go before cage, which hands
    // its environment on.
    std::istringstream extra(
        std::getenv("CORVENT_BENCH_KIOSK_ENV") ? std::getenv("CORVENT_BENCH_KIOSK_ENV") : "");
    std::vector<std::string> words;
    for (std::string word; extra >> word;) words.push_back(word);
    // Two before the end is just ahead of cage and its "--", so the words are still assignments
    // for env, and a repeated name overrides the value above.
    argv.insert(argv.end() - 2, words.begin(), words.end());
  }
  argv.insert(argv.end(), contender.command.begin(), contender.command.end());
  if (!contender.kiosk) argv.push_back(pages.Url(target));

  StartFigures figures;
  // Taken before the launch, so the paint time includes setpriv, env and the start of cage.
  const auto started = Clock::now();
  ChildProcess cage(argv, log);
  std::optional<pid_t> client;
  std::optional<Clock::time_point> paint;
  // Ends without a paint when the limit passes, cage exits or a stop is requested. The time used
  // later is the one the page server returns, not the moment this loop noticed it.
  while (!paint && Clock::now() - started < kPaintLimit && cage.Running() &&
         !StopSignals::requested()) {
    paint = pages.First(painted);
    if (!paint) std::this_thread::sleep_for(2ms);
  }
  std::vector<pid_t> seen;
  // Collects pids while the tree is intact: once cage has ended, its orphans get another parent
  // and can no longer be found from its pid.
  const auto note_tree = [&] {
    for (const pid_t pid : ProcessTree(cage.pid()))
      if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
  };
  client = ClientOf(cage.pid());
  if (paint && client) {
    // Read before the settling time, so that later work is not charged to the paint.
    figures.paint_cpu_s = TreeCpuSeconds(*client);
    figures.paint_ms = std::chrono::duration<double, std::milli>(*paint - started).count();
    SleepUnlessStopped(kSettle);
    note_tree();
    figures.tree_pss_mib = TreeProportionalKiB(*client) / 1024.0;
    figures.main_rss_mib = ResidentKiB(*client).value_or(0) / 1024.0;
    const std::uint64_t polls = device ? device->FrameCount(kPollCommand) : 0;
    const double client_before = TreeCpuSeconds(*client);
    const double all_before = TreeCpuSeconds(cage.pid());
    const auto idle_from = Clock::now();
    // A stop cuts this short, but such figures never reach the table, because KioskBrowsers then
    // returns 130 first.
    SleepUnlessStopped(std::chrono::seconds(idle_seconds));
    note_tree();
    // Uses the measured span, not the requested one: 3 CPU seconds over 120 s give 1.5 per minute.
    const double minutes = std::chrono::duration<double>(Clock::now() - idle_from).count() / 60;
    const double client_used = TreeCpuSeconds(*client) - client_before;
    figures.idle_cpu_per_min = client_used / minutes;
    // The client is part of cage's tree, so its share is taken off: 2.0 s for the whole tree less
    // 1.5 s for the client leaves 0.5 s for cage and Xwayland.
    figures.compositor_idle_per_min =
        (TreeCpuSeconds(cage.pid()) - all_before - client_used) / minutes;
    if (device) figures.answers = device->FrameCount(kPollCommand) - polls;
  } else {
    figures.paint_ms = -1;
  }
  // For a start that did not paint, this is the first and only look at the tree, and it has to
  // come before Stop.
  note_tree();
  cage.Stop(15000ms);
  // Whatever the compositor's end left behind: only the processes this start made.
  for (const pid_t pid : seen) {
    // Stop has already reaped cage, so its pid is left out.
    if (pid != cage.pid() && fs::exists("/proc/" + std::to_string(pid))) ::kill(pid, SIGKILL);
  }
  return figures;
}

}  // namespace

// Returns 0 when every start painted, 1 when one did not or the copy could not be handed over, 2
// when root or a tool is missing, and 130 after a stop, in which case no table is printed.
int KioskBrowsers(const std::string& work, int runs, int idle_seconds) {
  if (::geteuid() != 0) {
    std::cerr << "browsers: needs root, to run the three as the same unprivileged user\n";
    return 2;
  }
  for (const char* tool :
       {"/usr/bin/cage", "/usr/bin/cog", "/usr/bin/chromium", "/usr/bin/Xwayland"}) {
    if (!fs::exists(tool)) {
      std::cerr << "browsers: " << tool
                << " is missing; install Debian's cage, cog, chromium and xwayland\n";
      return 2;
    }
  }
  const Site site = BuiltSite();
  // The kiosk writes its settings file beside the program: a copy in the user's own folder.
  const fs::path kiosk_folder = fs::path(kUserRoot) / "kiosk";
  fs::create_directories(kUserRoot);
  OwnedFolder(kiosk_folder, true);
  const fs::path kiosk_program = kiosk_folder / "corvent";
  // copy_file refuses an existing target, so the folder has to be emptied first.
  fs::copy_file(site.program, kiosk_program);
  if (::chown(kiosk_program.c_str(), kUser, kUser) != 0) {
    std::cerr << "browsers: cannot hand the kiosk's copy to the benchmark's user\n";
    return 1;
  }
  const std::vector<Contender> contenders = {
      {"corvent", "", {kiosk_program.string()}, true},
      {"cog", "cog", {"/usr/bin/cog"}, false},
      // The software path as for the others; the sandbox stays Chromium's own.
      {"chromium",
       "chromium",
       {"/usr/bin/chromium", "--kiosk", "--ozone-platform=wayland", "--disable-gpu",
        "--no-first-run"},
       false},
  };
  std::map<std::string, std::vector<StartFigures>> all;
  int failures = 0;
  // The largest value stands for "no kiosk start painted yet": any real count replaces it, and the
  // report prints 0 if it is still there.
  std::uint64_t fewest_answers = ~std::uint64_t{0};
  const std::string load_before = [] {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
  }();
  // Each run goes through all the contenders, so a slow change in the machine's load touches all
  // three instead of just one.
  for (int run = 0; run < runs && !StopSignals::requested(); ++run) {
    for (const Contender& contender : contenders) {
      if (StopSignals::requested()) break;
      const std::string log = work + "/" + contender.name + "-" + std::to_string(run) + ".log";
      const StartFigures figures = OneStart(contender, site, log, idle_seconds);
      std::cerr << "browsers: run " << run + 1 << " " << contender.name << ": paint "
                << Fixed(figures.paint_ms, 0) << " ms, CPU " << Fixed(figures.paint_cpu_s, 2)
                << " s, tree " << Fixed(figures.tree_pss_mib, 1) << " MiB, main "
                << Fixed(figures.main_rss_mib, 1) << " MiB, idle "
                << Fixed(figures.idle_cpu_per_min, 3) << " s/min\n";
      if (figures.paint_ms < 0) {
        ++failures;
        std::cerr << "browsers: " << contender.name << " did not paint; see " << log << "\n";
        // Keeps the -1 of a failed start out of the medians.
        continue;
      }
      if (contender.kiosk) fewest_answers = std::min(fewest_answers, figures.answers);
      all[contender.name].push_back(figures);
    }
  }
  if (StopSignals::requested()) return 130;
  const std::string load_after = [] {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
  }();

  struct Row {
    const char* label;
    // A pointer to member lets one loop and one median function serve every row, so a new figure
    // needs only a new entry below.
    double StartFigures::*field;
    int decimals;
  };
  const Row rows[] = {
      {"start-up to first paint (ms)", &StartFigures::paint_ms, 0},
      {"CPU used up to first paint, the program's tree (s)", &StartFigures::paint_cpu_s, 2},
      {"memory of the program's tree, PSS (MiB)", &StartFigures::tree_pss_mib, 1},
      {"main process resident (MiB)", &StartFigures::main_rss_mib, 1},
      {"idle CPU, the program's tree (CPU s per minute)", &StartFigures::idle_cpu_per_min, 3},
      {"idle CPU, cage and Xwayland (CPU s per minute)", &StartFigures::compositor_idle_per_min, 3},
  };
  // Nearest rank picks the lower middle value of an even count: 10, 20, 30 and 40 give 20. A
  // contender that never painted gives 0.
  const auto median = [&](const std::string& name, double StartFigures::*field) {
    std::vector<double> values;
    for (const auto& f : all[name]) values.push_back(f.*field);
    return Summarize(values).p50;
  };
  std::cout << "\n### Kiosk browsers\n\n"
            << "corvent, Cog (WPE WebKit) and Chromium in kiosk mode, each alone in cage's "
               "headless back end (pixman renderer, no input device, software rendering), as the "
               "same unprivileged user, with the same page on loopback; "
            << runs << " starts each, alternating. Medians; memory read " << kSettle.count()
            << " s after the first paint, idle CPU over the " << idle_seconds
            << " s after that, while the kiosk polled its device every second and logged each "
               "answer (at least "
            << (fewest_answers == ~std::uint64_t{0} ? 0 : fewest_answers)
            << " answers in every idle span). Load average before / after: " << load_before << " / "
            << load_after << ".\n\n"
            << "| | corvent | Cog | Chromium kiosk | corvent / Cog | corvent / Chromium |\n"
            << "|---|---|---|---|---|---|\n";
  for (const Row& row : rows) {
    const double k = median("corvent", row.field), c = median("cog", row.field),
                 g = median("chromium", row.field);
    // The ratios divide the kiosk's figure by the browser's, so 300 against 600 prints 0.50 and
    // less than 1 means the kiosk needed less. A zero median would make the division meaningless
    // and prints "n/a".
    std::cout << "| " << row.label << " | " << Fixed(k, row.decimals) << " | "
              << Fixed(c, row.decimals) << " | " << Fixed(g, row.decimals) << " | "
              << (c > 0 ? Fixed(k / c, 2) : "n/a") << " | " << (g > 0 ? Fixed(k / g, 2) : "n/a")
              << " |\n";
  }
  // Shows how many starts stand behind each median, since failed ones are missing from it.
  std::cout << "| starts that painted | " << all["corvent"].size() << " | " << all["cog"].size()
            << " | " << all["chromium"].size() << " | | |\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace corvent::bench
