// Runs inside the test machine and drives the kiosk's serial channel on a real serial driver,
// one command per line on standard input; the host, which plays the dispenser at the far end
// of the line, decides what happens and checks the results. Every answer is one line that
// starts with "@@ ", so the kernel's console messages in between do not matter.
//
//   open PATH            open a channel on PATH          -> "@@ opened" | "@@ failed MESSAGE"
//   send HEX             send the command frame 01 HEX   -> "@@ sent"   | "@@ failed MESSAGE"
//   close                close the channel               -> "@@ closed"
//   other PATH UID GID   a second program opens PATH as UID:GID and closes it again
//                                                        -> "@@ other opened" | "@@ other failed
//                                                        MESSAGE"
//   wait-node PATH SECS  waits until PATH exists         -> "@@ node PATH" | "@@ no node PATH"
//   quit                 close and end                   -> "@@ bye"
// Each byte the device sends is reported as "@@ log TEXT", TEXT being the kiosk's log line.
//
// "line_probe --once PATH UID GID" is the second program: it drops to UID:GID (with GID as its
// only group), opens a channel on PATH, prints "opened" or the failure's message, and ends.
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/failure.h"
#include "dispenser/frames.h"
#include "dispenser/serial_channel.h"

namespace {

using corvent::Failure;
using corvent::dispenser::DispenserChannel;
using corvent::dispenser::SerialChannel;

void Answer(const std::string& text) { std::cout << "@@ " << text << std::endl; }

int OpenOnce(const std::string& path, uid_t uid, gid_t gid) {
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    std::cout << "cannot drop to " << uid << ":" << gid << std::endl;
    return 1;
  }
  Glib::init();
  SerialChannel channel(path);
  try {
    channel.SetOpen(true);
    std::cout << "opened" << std::endl;
  } catch (const Failure& failure) {
    std::cout << failure.what() << std::endl;
  }
  return 0;
}

// Runs the second program and returns its one line; a program that hangs is killed.
std::string RunOther(const std::string& self, const std::string& path, const std::string& uid,
                     const std::string& gid) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self.c_str(), self.c_str(), "--once", path.c_str(), uid.c_str(), gid.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "hung";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class Probe {
 public:
  Probe(std::string self, Glib::RefPtr<Glib::MainLoop> loop)
      : self_(std::move(self)), loop_(std::move(loop)) {}

  void Handle(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "open") {
      std::string path;
      words >> path;
      channel_.reset();
      channel_ = std::make_unique<SerialChannel>(path);
      channel_->SetOnTriggerAvail([](DispenserChannel& cp, std::uint16_t count) {
        corvent::dispenser::LogReceivedBatch(
            cp, count, [](const std::string& text) { Answer("log " + text); });
      });
      try {
        channel_->SetOpen(true);
        Answer("opened");
      } catch (const Failure& failure) {
        Answer(std::string("failed ") + failure.what());
      }
    } else if (command == "send") {
      unsigned command_byte = 0;
      words >> std::hex >> command_byte;
      try {
        if (!channel_) throw Failure("probe", "no channel");
        corvent::dispenser::SendDispenserCommand(0, channel_.get(), nullptr,
                                                 static_cast<std::uint8_t>(command_byte));
        Answer("sent");
      } catch (const Failure& failure) {
        Answer(std::string("failed ") + failure.what());
      }
    } else if (command == "close") {
      if (channel_) channel_->SetOpen(false);
      Answer("closed");
    } else if (command == "other") {
      std::string path, uid, gid;
      words >> path >> uid >> gid;
      const std::string result = RunOther(self_, path, uid, gid);
      Answer(result == "opened" ? "other opened" : "other failed " + result);
    } else if (command == "wait-node") {
      std::string path;
      int seconds = 0;
      words >> path >> seconds;
      WaitNode(path, seconds);
    } else if (command == "quit") {
      channel_.reset();
      Answer("bye");
      loop_->quit();
    } else if (!command.empty()) {
      Answer("unknown " + command);
    }
  }

 private:
  // Polled from the main loop, so the channel goes on reading while the node is awaited.
  void WaitNode(const std::string& path, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Glib::signal_timeout().connect(
        [path, deadline] {
          struct stat st {};
          if (::stat(path.c_str(), &st) == 0) {
            Answer("node " + path);
            return false;
          }
          if (std::chrono::steady_clock::now() > deadline) {
            Answer("no node " + path);
            return false;
          }
          return true;
        },
        50);
  }

  const std::string self_;
  Glib::RefPtr<Glib::MainLoop> loop_;
  std::unique_ptr<SerialChannel> channel_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--once") {
    return OpenOnce(argv[2], static_cast<uid_t>(std::stoul(argv[3])),
                    static_cast<gid_t>(std::stoul(argv[4])));
  }
  Glib::init();
  auto loop = Glib::MainLoop::create();
  Probe probe(argv[0], loop);
  std::string pending;
  Glib::signal_io().connect(
      [&](Glib::IOCondition) {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
          loop->quit();
          return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find_first_of("\r\n")) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          probe.Handle(line);
        }
        return true;
      },
      STDIN_FILENO, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);
  Answer("ready");
  loop->run();
  return 0;
}
