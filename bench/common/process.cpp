/*
 * Runs a child program and reads the CPU time and memory of processes from /proc. The constructor
 * forks and execs; Wait polls and reaps, and Running, Stop and the destructor all go through it,
 * sharing reaped_. The free functions take a pid and need no ChildProcess.
 */
#include "bench/common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvent::bench {
namespace {

// Give the name with its colon, so that "Pss:" does not match "Pss_Anon:". The number conversion
// skips the padding and stops before the unit.
std::optional<long> StatusField(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return std::nullopt;
}

// The fields of /proc/<pid>/stat after the command name, from the state (field 3) on.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name may itself hold spaces and parentheses, so only the last one ends it.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return std::nullopt;
  return fields;
}

}  // namespace

// Start it from a thread that outlives the child: the death signal comes when the forking thread
// ends. A failed exec does not throw; it shows as exit status 127.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_path) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  int output = -1;
  if (!output_path.empty()) {
    output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) throw std::runtime_error("cannot write " + output_path);
  }
  // Built before the fork, because allocating in the child could hang on a lock another thread
  // held.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec: the parent has other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl call would send no signal; a changed parent pid reveals
    // that.
    if (::getppid() != parent) ::_exit(127);
    // Blocked and ignored signals survive exec; with SIGTERM still blocked, Stop would have to
    // wait out its limit and kill.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Saved first, as close may overwrite errno.
  const int fork_error = errno;
  if (output >= 0) ::close(output);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
}

ChildProcess::~ChildProcess() { Stop(std::chrono::seconds(15)); }

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)); }

// Looks at least once, so a limit of 0 is a plain check that still reaps an ended child.
bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    const pid_t done = ::wait4(pid_, &status_, WNOHANG, &usage_);
    // ECHILD means there is nothing left to wait for: it counts as ended, though status_ and
    // usage_ were not filled in.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reaped_;
}

void ChildProcess::Stop(std::chrono::milliseconds limit) {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  if (!Wait(limit)) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

// The usage arrives when Wait reaps the child, so ask only after it has ended.
double ChildProcess::cpu_seconds() const {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

std::optional<double> CpuSeconds(pid_t pid) {
  const auto fields = StatFields(pid);
  if (!fields) return std::nullopt;
  // The list starts at field 3, so indexes 11 and 12 are fields 14 and 15: user and system time in
  // clock ticks.
  const double ticks = std::stod((*fields)[11]) + std::stod((*fields)[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<long> ResidentKiB(pid_t pid) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

std::optional<long> ProportionalKiB(pid_t pid) {
  return StatusField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
}

std::vector<pid_t> ProcessTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Index 1 is field 4, the parent's pid. A process that ended since the listing is skipped.
    if (const auto fields = StatFields(pid)) children.emplace(std::stoi((*fields)[1]), pid);
  }
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, hence an index: push_back would invalidate iterators. The
  // root is included even if it has gone.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// A process that has ended adds 0, so the total can fall between two calls.
double TreeCpuSeconds(pid_t root) {
  double total = 0;
  for (const pid_t pid : ProcessTree(root)) total += CpuSeconds(pid).value_or(0);
  return total;
}

// Proportional sizes can be summed: 100 KiB shared by four processes counts 25 in each, not 400 in
// all.
long TreeProportionalKiB(pid_t root) {
  long total = 0;
  for (const pid_t pid : ProcessTree(root)) total += ProportionalKiB(pid).value_or(0);
  return total;
}

}  // namespace corvent::bench
