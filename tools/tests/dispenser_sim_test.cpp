/*
 * Runs the real simulator program as a child process and checks it from both ends: the lines it
 * prints, read through a pipe, and the bytes it sends back, received through a SerialChannel
 * opened on its link. The link's appearance is the sign that the simulator is ready, so the first
 * test waits for it before opening the channel. The second test covers the refusal to replace a
 * regular file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "dispenser/frames.h"
#include "dispenser/serial_channel.h"
#include "dispenser/tests/test_support.h"

namespace corvent::dispenser {
namespace {

using test_support::RunUntil;

// The simulator as a child process, its standard output on a pipe.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The read end is made non-blocking so that ReadLine can poll it from inside RunUntil without
    // getting stuck in read.
    output_.Reset(out[0]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 lacks the close-on-exec flag, so the child keeps its standard output
    // while both original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), CORVENT_DISPENSER_SIM);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the simulator");
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next whole line of its output, without the newline.
  std::string ReadLine() {
    // One read may bring several lines; what follows the first newline stays in pending_ for the
    // next call. A read of 0 means the child has closed its output, and ends the wait early.
    RunUntil([&] {
      char buffer[256];
      const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
      return pending_.find('\n') != std::string::npos || n == 0;
    });
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return "(no line) " + pending_;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  // Signals it (0: none) and returns its exit status, or -1 if it did not end in time.
  int Stop(int signal) {
    // The result is the raw status from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS.
    // The -1 for a timeout does not count as a normal exit there, so the tests' checks fail on it.
    if (signal != 0) ::kill(pid_, signal);
    int status = -1;
    if (!RunUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    // Already reaped, so the destructor must not signal this number again; it may belong to
    // another process by then.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
  std::string pending_;
};

// lstat looks at the link itself. With stat, a link left behind after its terminal is gone would
// seem not to exist.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DispenserSimulator, PrintsEachFrameAndAnswersIt) {
  test_support::InitGlib();
  test_support::TempDir dir;
  const std::string link = dir.path() + "/ttyKIOSK";
  Simulator sim({"--link", link, "--answer", "42=06,15", "--answer", "37="});
  ASSERT_TRUE(RunUntil([&] { return Exists(link); }));

  SerialChannel channel(link);
  std::vector<std::string> lines;
  channel.SetOnTriggerAvail([&](DispenserChannel& cp, std::uint16_t count) {
    LogReceivedBatch(cp, count, [&](const std::string& line) { lines.push_back(line); });
  });
  channel.SetOpen(true);
  SendDispenserCommand(0, &channel, nullptr, kPollCommand);
  SendDispenserCommand(0, &channel, nullptr, kRoomCardCommand);
  channel.PutBytes(std::vector<std::uint8_t>{0x5A});

  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  // Command 37 was given an empty answer, yet its frame is still printed; only 42 adds to the
  // replies checked below.
  for (const char* expected : {"01 37", "01 42", "stray 5A"}) {
    const std::string line = sim.ReadLine();
    EXPECT_TRUE(std::regex_match(line, std::regex(stamp + expected))) << line;
  }
  ASSERT_TRUE(RunUntil([&] { return lines.size() >= 2; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"06", "15"}));

  const int status = sim.Stop(SIGTERM);
  // Demands a normal exit with 0, which a process killed by SIGTERM would not show.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Exists(link));
}

TEST(DispenserSimulator, LeavesAnythingButAnOldLinkAlone) {
  test_support::TempDir dir;
  const std::string file = dir.path() + "/ttyKIOSK";
  std::ofstream(file) << "keep";
  Simulator sim({"--link", file});
  const int status = sim.Stop(0);  // it gives up by itself
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace corvent::dispenser
