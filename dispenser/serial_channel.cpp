// The serial channel runs on the default GLib main context: a watch on the descriptor reads
// whatever the driver holds as soon as it reports bytes, and a watch for writability drains
// the transmit buffer. The 50 ms check looks at the line from a thread of its own (LineCheck)
// and only hands the read to the main context; buffers and descriptor stay main-thread only.
#include "dispenser/serial_channel.h"

#include <fcntl.h>
#include <glibmm/main.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/failure.h"
#include "common/time_stamp.h"
#include "common/unique_fd.h"
#include "dispenser/line_check.h"
#include "dispenser/link_buffers.h"

namespace corvent::dispenser {

namespace {

constexpr const char* kErrorClass = "ESerialPortError";
constexpr const char* kNoSuchPort = "ie_BadId - Specified comport doesn't exist";
constexpr const char* kAlreadyOpen = "ie_Open - device already open";
constexpr std::chrono::milliseconds kFloorCheck{50};
constexpr speed_t kBaud = B9600;

[[noreturn]] void Fail(const std::string& message, int error = 0) {
  throw Failure(kErrorClass, message, error);
}

// What any step of opening and configuring the line means to the user when it fails.
std::string OpenErrorMessage(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    // A node whose port has no UART behind it opens, locks and takes TIOCEXCL; only the
    // first call that reaches the hardware fails, with EIO.
    case EIO:
      return kNoSuchPort;
    case EBUSY:        // another program set TIOCEXCL
    case EWOULDBLOCK:  // another program holds the lock
      return kAlreadyOpen;
    default:
      return std::strerror(error);
  }
}

[[noreturn]] void FailOpen(int error) { Fail(OpenErrorMessage(error), error); }

// Makes a step's call unless the faults say it fails; a failure leaves its errno set.
template <typename Call>
auto Step(const LineFaults& faults, LineStep step, Call call) -> decltype(call()) {
  if (faults) {
    if (const int error = faults(step); error != 0) {
      errno = error;
      return -1;
    }
  }
  return call();
}

// A pseudo-terminal stands in for the device in tests and in the simulator. It cannot carry
// parity or modem lines, so only there those settings are left out.
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;  // Unix98 pty slaves
}

int SetModemLines(int fd) {
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0) return -1;
  return ::ioctl(fd, TIOCMBIC, &rts);
}

void ConfigureLine(int fd, const LineFaults& faults) {
  const bool pty = IsPseudoTerminal(fd);
  termios tio{};
  if (Step(faults, LineStep::kGetAttributes, [&] { return ::tcgetattr(fd, &tio); }) != 0) {
    FailOpen(errno);
  }
  if (Step(faults, LineStep::kModemLines, [&] { return pty ? 0 : SetModemLines(fd); }) != 0) {
    FailOpen(errno);
  }

  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  if (!pty) tio.c_cflag |= PARENB;  // even parity; a pty refuses it with EINVAL
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, kBaud) != 0 || ::cfsetospeed(&tio, kBaud) != 0) FailOpen(errno);
  if (Step(faults, LineStep::kSetAttributes, [&] { return ::tcsetattr(fd, TCSANOW, &tio); }) != 0) {
    FailOpen(errno);
  }

  // tcsetattr succeeds when any one change was made, so read back what the driver kept.
  termios got{};
  if (Step(faults, LineStep::kCheckAttributes, [&] { return ::tcgetattr(fd, &got); }) != 0) {
    FailOpen(errno);
  }
  const tcflag_t cflags = CSIZE | CSTOPB | CRTSCTS | (pty ? 0 : PARENB | PARODD | CMSPAR);
  const tcflag_t iflags = IXON | IXOFF | IXANY;
  if ((got.c_cflag & cflags) != (tio.c_cflag & cflags) || (got.c_iflag & iflags) != 0 ||
      ::cfgetispeed(&got) != kBaud || ::cfgetospeed(&got) != kBaud) {
    FailOpen(EINVAL);
  }
}

}  // namespace

struct SerialChannel::Impl {
  Impl(SerialChannel& channel, std::string path, LineFaults line_faults, ReentryGuard::Now now)
      : owner(channel),
        device_path(std::move(path)),
        faults(std::move(line_faults)),
        input(
            [this](std::uint16_t count) {
              // A copy, so a handler may replace itself while it runs.
              const TriggerAvailEvent handler = owner.on_trigger_avail();
              if (handler) handler(owner, count);
            },
            [this] {
              if (line.valid()) Pump();
            },
            now) {}

  ~Impl() { Close(); }

  void OpenLine() {
    // Closing the descriptor on the way out of a failure also drops the lock.
    UniqueFd fd(Step(faults, LineStep::kOpen, [&] {
      return ::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd.valid()) FailOpen(errno);
    // flock holds against every cooperating program, root included; TIOCEXCL adds the
    // kernel's refusal for programs that do not lock.
    if (Step(faults, LineStep::kLock, [&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      FailOpen(errno);
    }
    if (Step(faults, LineStep::kExclusive, [&] { return ::ioctl(fd.get(), TIOCEXCL); }) != 0) {
      FailOpen(errno);
    }
    std::unique_ptr<LineCheck> check;
    try {
      ConfigureLine(fd.get(), faults);
      try {
        check = std::make_unique<LineCheck>(fd.get(), kFloorCheck, [this] {
          if (line.valid()) Pump();
        });
      } catch (const std::system_error& e) {
        FailOpen(e.code().value());
      }
    } catch (...) {
      ::ioctl(fd.get(), TIOCNXCL);
      throw;
    }
    input.Clear();
    output.Clear("the line was opened again");
    line_failed = false;
    write_failed = false;
    line = std::move(fd);
    floor_check = std::move(check);
    Pump();
  }

  void Close() {
    read_watch.disconnect();
    write_watch.disconnect();
    floor_check.reset();  // before the descriptor it looks at is closed
    if (line.valid()) {
      ::tcflush(line.get(), TCOFLUSH);  // what was not yet sent is dropped
      // Left set, TIOCEXCL would outlive us while a simulator keeps the pty open.
      ::ioctl(line.get(), TIOCNXCL);
      ::flock(line.get(), LOCK_UN);
      line.Reset();
    }
    input.Clear();
    output.Clear("the line was closed");
  }

  // Moves what the driver holds into the input buffer and raises the event if due: right
  // away when `raise_here` (the read watch's turn), else from a source of its own. False when
  // the handler destroyed the channel.
  bool Pump(bool raise_here = false) {
    std::array<std::uint8_t, 1024> chunk{};
    while (line.valid() && !input.full()) {
      const ssize_t n = ::read(line.get(), chunk.data(), std::min(chunk.size(), input.room()));
      if (n > 0) {
        input.Append(std::span(chunk.data(), static_cast<std::size_t>(n)));
        line_failed = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // n == 0: nothing waiting (VMIN 0). EIO: the far end of a pty is gone, or a USB
      // adapter was pulled; the 50 ms check keeps trying without the watch spinning on it.
      if (n < 0 && errno != EAGAIN) line_failed = true;
      break;
    }
    if (!raise_here) {
      input.MaybeRaise();
    } else if (!input.RaiseHere()) {
      return false;
    }
    UpdateReadWatch();
    // Without the watch, or with bytes not yet taken (a handler still running), the check is
    // what keeps trying.
    if (floor_check) floor_check->SetEveryLook(!read_watch.connected() || input.size() > 0);
    return true;
  }

  void UpdateReadWatch() {
    const bool wanted = line.valid() && !input.full() && !line_failed;
    if (wanted && !read_watch.connected()) {
      read_watch = Glib::signal_io().connect(
          [this](Glib::IOCondition condition) {
            if ((condition & (Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR)) !=
                Glib::IOCondition{}) {
              line_failed = true;  // a hung-up line polls ready for ever
            }
            // One turn for the bytes and their event; while a handler runs (in a nested
            // loop of its own), the event waits for a later turn as before.
            return Pump(true) && read_watch.connected();
          },
          line.get(),
          Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR);
    } else if (!wanted && read_watch.connected()) {
      read_watch.disconnect();
    }
  }

  void Drain() {
    std::array<std::uint8_t, 1024> chunk{};
    while (line.valid() && !output.empty()) {
      const std::size_t n = output.Peek(chunk);
      const ssize_t written =
          Step(faults, LineStep::kWrite, [&] { return ::write(line.get(), chunk.data(), n); });
      if (written > 0) {
        output.Consume(static_cast<std::size_t>(written));
        if (write_failed) {
          write_failed = false;
          WriteJournalLine("serial line " + device_path + " works again");
        }
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) break;
      // Like a line without flow control and nobody listening, a dead line swallows them. Said
      // once, not for every frame: the poll alone would fill the journal.
      const int error = written < 0 ? errno : EIO;
      output.Clear(std::string("the line failed: ") + std::strerror(error));
      if (!write_failed) {
        write_failed = true;
        WriteJournalLine("serial line " + device_path + " failed: " + std::strerror(error) +
                         "; frames to it are dropped");
      }
    }
    if (!output.empty() && !write_watch.connected()) {
      write_watch = Glib::signal_io().connect(
          [this](Glib::IOCondition) {
            Drain();
            return !output.empty();
          },
          line.get(),
          Glib::IOCondition::IO_OUT | Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR);
    }
  }

  SerialChannel& owner;
  const std::string device_path;
  const LineFaults faults;
  UniqueFd line;
  bool line_failed = false;
  bool write_failed = false;  // reported on standard error, until a write succeeds again
  ReceiveBuffer input;
  TransmitBuffer output;
  sigc::connection read_watch;
  sigc::connection write_watch;
  std::unique_ptr<LineCheck> floor_check;
};

SerialChannel::SerialChannel(std::string device_path, LineFaults faults, ReentryGuard::Now now)
    : impl_(std::make_unique<Impl>(*this, std::move(device_path), std::move(faults), now)) {}

SerialChannel::~SerialChannel() = default;

bool SerialChannel::Open() const { return impl_->line.valid(); }

bool SerialChannel::WritesWork() const { return Open() && !impl_->write_failed; }

void SerialChannel::SetOpen(bool open) {
  if (!open) {
    impl_->Close();
  } else if (!Open()) {
    impl_->OpenLine();
  }
}

void SerialChannel::PutBytes(std::span<const std::uint8_t> block) { PutBytesThen(block, {}); }

void SerialChannel::PutBytesThen(std::span<const std::uint8_t> block, BlockDone done) {
  if (!Open()) Fail("Port not open");
  impl_->output.Put(block, std::move(done));
  impl_->Drain();
}

std::uint8_t SerialChannel::GetByte() { return impl_->input.Take(); }

}  // namespace corvent::dispenser
