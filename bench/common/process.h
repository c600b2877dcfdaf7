// Child processes for benchmarks, and what /proc says about a process: CPU time and memory.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvent::bench {

// A program started by the benchmark. The child gets SIGTERM if the benchmark dies first, so
// nothing outlives a run.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with the arguments; standard output and error go to output_path
  // when given (created or truncated), else to ours. Throws std::runtime_error.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_path = "");
  ~ChildProcess();  // Stop(15 s) if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the exit up to the limit; true once the child has been reaped.
  bool Wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after the limit; reaps the child.
  void Stop(std::chrono::milliseconds limit);

  // After the child was reaped: its wait status and the CPU time it used.
  int status() const { return status_; }
  double cpu_seconds() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  rusage usage_{};
};

// utime + stime of one process, in seconds (clock-tick resolution); nothing once it is gone.
std::optional<double> CpuSeconds(pid_t pid);
// VmRSS of one process, in KiB.
std::optional<long> ResidentKiB(pid_t pid);
// Proportional set size, in KiB: shared pages split among the processes that map them, so the
// figures of a process tree add up.
std::optional<long> ProportionalKiB(pid_t pid);
// The process and all its descendants that are alive now.
std::vector<pid_t> ProcessTree(pid_t root);

// Sums over ProcessTree(root).
double TreeCpuSeconds(pid_t root);
long TreeProportionalKiB(pid_t root);

}  // namespace corvent::bench
