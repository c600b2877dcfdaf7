// corvent-dispenser-sim: plays the card dispenser on a pseudo-terminal, so the kiosk can be
// tried, demonstrated and tested end to end without the device. It prints every frame it
// receives with a time stamp and answers each command byte with the bytes it was given.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time_stamp.h"
#include "common/unique_fd.h"
#include "testkit/pty.h"

namespace {

using corvent::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

// A frame is this byte plus the one byte that follows it. The second byte is a command whatever
// its value, so 01 01 is a frame with command 01, not two frame starts.
constexpr std::uint8_t kFrameStart = 0x01;

constexpr const char* kUsage =
    "Usage: corvent-dispenser-sim --link PATH [--answer CMD=BYTES]...\n"
    "\n"
    "Plays the room-card dispenser on a new pseudo-terminal linked at PATH; point the\n"
    "kiosk's serial device at PATH. Each frame received is printed as a line, e.g.\n"
    "  2026-12-16 23:59:01.123 01 42\n"
    "and bytes that do not form a frame as 'stray' lines.\n"
    "\n"
    "  --link PATH          symbolic link to create (an old link there is replaced,\n"
    "                       anything else is left alone and the simulator stops)\n"
    "  --answer CMD=BYTES   answer command byte CMD with BYTES, all in hexadecimal,\n"
    "                       comma-separated; may be repeated; empty BYTES: no answer\n"
    "                       e.g. --answer 42=06 --answer 37=06,15 --answer 40=\n"
    "  --help               this text\n"
    "\n"
    "Commands without an answer get none. SIGINT or SIGTERM ends it and removes the link.\n";

// Takes one or two hexadecimal digits and nothing else. std::from_chars skips no blanks and knows
// no 0x prefix, and comparing stop with end turns down a tail it did not read: "6" gives 0x06,
// while "0x42", "4g" and "" give nullopt. The two-digit limit also means the cast below cannot
// lose bits.
std::optional<std::uint8_t> ParseHexByte(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  if (text.empty() || text.size() > 2 || error != std::errc{} || stop != end) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// "42=06,15" -> {0x42, {0x06, 0x15}}; "37=" -> {0x37, {}}.
bool ParseAnswer(const std::string& option, std::map<std::uint8_t, Bytes>& answers) {
  const auto equals = option.find('=');
  if (equals == std::string::npos) return false;
  const auto command = ParseHexByte(option.substr(0, equals));
  if (!command) return false;
  Bytes bytes;
  std::string rest = option.substr(equals + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto byte = ParseHexByte(rest.substr(0, comma));
    if (!byte) return false;
    bytes.push_back(*byte);
    // Drops the byte just parsed. With "06,15" the first round leaves "15", and the second finds
    // no comma, leaves "" and ends the loop.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (comma != std::string::npos && rest.empty()) return false;  // trailing comma
  }
  // Stored only once the whole option has parsed, so a bad option leaves the map as it was.
  // Repeating a command replaces its earlier answer instead of adding to it.
  answers[*command] = bytes;
  return true;
}

std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  // Taken from the same reading of the clock as the seconds, so the fraction cannot belong to a
  // different second than the text before it.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(milliseconds));
  return corvent::LocalTimeStamp(now) + fraction;
}

void PrintLine(const std::string& what) {
  std::printf("%s %s\n", TimeStamp().c_str(), what.c_str());
  std::fflush(stdout);  // a reader on a pipe sees each line at once
}

// Two upper-case digits for each byte with single blanks between: {0x01, 0x42} gives "01 42". An
// empty list gives an empty string.
std::string HexList(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    // Room for the longest piece: a blank, two digits and the terminating zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, text.empty() ? "%02X" : " %02X", byte);
    text += hex;
  }
  return text;
}

// Splits the incoming bytes into frames and strays, prints both, and writes the configured answers
// back on the same descriptor.
class Dispenser {
 public:
  Dispenser(int master, std::map<std::uint8_t, Bytes> answers)
      : master_(master), answers_(std::move(answers)) {}

  // Bytes may arrive cut at any point. A frame start that ends one call is remembered, so 01 in
  // one read and 42 in the next still print as "01 42". Strays are not carried over: each call
  // prints its own, so a run of them split over two reads gives two lines.
  void Received(const Bytes& bytes) {
    Bytes stray;
    for (const std::uint8_t byte : bytes) {
      if (frame_started_) {
        frame_started_ = false;
        // Strays collected before this frame are printed first, which keeps the output in the
        // order of arrival: 5A 01 42 gives "stray 5A", then "01 42".
        FlushStray(stray);
        PrintLine(HexList({kFrameStart, byte}));
        Answer(byte);
      } else if (byte == kFrameStart) {
        frame_started_ = true;
      } else {
        stray.push_back(byte);
      }
    }
    FlushStray(stray);
  }

 private:
  static void FlushStray(Bytes& stray) {
    if (stray.empty()) return;
    PrintLine("stray " + HexList(stray));
    stray.clear();
  }

  // A command given with empty bytes behaves like one that was never configured. Trouble is
  // reported on standard error, so it does not mix with the frame lines on standard output.
  void Answer(std::uint8_t command) const {
    const auto found = answers_.find(command);
    if (found == answers_.end() || found->second.empty()) return;
    const Bytes& bytes = found->second;
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) {
      std::fprintf(stderr, "corvent-dispenser-sim: answer to %02X not sent whole: %s\n", command,
                   n < 0 ? std::strerror(errno) : "the line is full");
    }
  }

  // Borrowed: the pty in main owns the descriptor and has to outlive this object.
  int master_;
  std::map<std::uint8_t, Bytes> answers_;
  // True between a start byte and its command byte, also across calls of Received.
  bool frame_started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  std::map<std::uint8_t, Bytes> answers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option that lacks its value fails the i + 1 test and ends up in the last branch as
    // unexpected. Usage errors exit with 2, failures while running with 1.
    if (arg == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else if (arg == "--answer" && i + 1 < argc) {
      if (!ParseAnswer(argv[++i], answers)) {
        std::fprintf(stderr, "corvent-dispenser-sim: bad answer '%s' (want e.g. 42=06,15)\n",
                     argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "corvent-dispenser-sim: unexpected '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (link.empty()) {
    std::fprintf(stderr, "corvent-dispenser-sim: --link PATH is required\n\n%s", kUsage);
    return 2;
  }

  corvent::testkit::Pty pty;
  try {
    pty = corvent::testkit::OpenRawPty();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvent-dispenser-sim: %s\n", e.what());
    return 1;
  }
  // The slave is held for our whole run, so the master never sees the line hang up between
  // kiosk runs.
  const UniqueFd& master = pty.master;
  const std::string& slave_path = pty.slave_path;

  // Blocked signals stay pending and make the signalfd readable, so poll sees a stop request as
  // ordinary input and the cleanup after the loop can run. This has to come before the link is
  // made; otherwise a signal in between would end the process and leave the link behind.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const UniqueFd stop(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!stop.valid()) {
    std::fprintf(stderr, "corvent-dispenser-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  // Done last, so whoever waits for the link finds the terminal open and the stop signals already
  // handled. On failure the program returns here without reaching the link removal at the end.
  try {
    corvent::testkit::LinkReplacingOldLink(slave_path, link);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvent-dispenser-sim: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "corvent-dispenser-sim: %s -> %s\n", link.c_str(), slave_path.c_str());

  Dispenser dispenser(master.get(), std::move(answers));
  int status = 0;
  for (;;) {
    pollfd fds[] = {{master.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "corvent-dispenser-sim: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    // Checked before the line, so input that arrives together with a stop signal is left unread.
    if (fds[1].revents != 0) break;
    // Tests for any event, not just POLLIN, so an error or hang-up also leads to the read, which
    // then reports its cause.
    if (fds[0].revents != 0) {
      std::array<std::uint8_t, 1024> buffer{};
      const ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
      if (n > 0) {
        dispenser.Received(Bytes(buffer.begin(), buffer.begin() + n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        std::fprintf(stderr, "corvent-dispenser-sim: read: %s\n", std::strerror(errno));
        status = 1;
        break;
      }
    }
  }
  // The stop signal and the poll and read errors all leave the loop by break, so each of them
  // passes through here.
  corvent::testkit::RemoveLinkTo(slave_path, link);
  return status;
}
