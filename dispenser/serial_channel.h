// The serial dispenser link on a POSIX terminal device: 9600 8E1, DTR on, RTS off, no flow
// control, held for this program alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/reentry.h"
#include "dispenser/channel.h"

namespace corvent::dispenser {

// The calls the channel makes on its line, named so that a test can make one of them fail the
// way a driver does (a port node with no UART behind it, an adapter pulled out).
enum class LineStep {
  kOpen,
  kLock,             // flock
  kExclusive,        // TIOCEXCL
  kGetAttributes,    // tcgetattr
  kModemLines,       // DTR on, RTS off; consulted on a pseudo-terminal too, which has none
  kSetAttributes,    // tcsetattr
  kCheckAttributes,  // tcgetattr again, to see what the driver kept
  kWrite,
};
// The errno a step fails with instead of making its call, or 0 to make the real call.
using LineFaults = std::function<int(LineStep)>;

// Opening fails with "ie_BadId - Specified comport doesn't exist" when the node is missing or
// any step of opening and configuring finds no port behind it (ENOENT, ENOTDIR, ENODEV, ENXIO,
// EIO), with "ie_Open - device already open" when another program holds it, else with the
// system's description of the error; whatever was taken is released again.
//
// A line that fails hard (EIO: a USB adapter pulled out) swallows what is sent to it, as a line
// without flow control and nobody listening would. Standard error gets one time-stamped line
// when writing first fails and one when a write succeeds again:
//   YYYY-MM-DD HH:MM:SS corvent: serial line <path> failed: <error>; frames to it are dropped
//   YYYY-MM-DD HH:MM:SS corvent: serial line <path> works again
class SerialChannel final : public DispenserChannel {
 public:
  // faults: none in the kiosk; tests make steps fail with them. now: the clock a handler's
  // patience is counted on, a fake one in tests.
  explicit SerialChannel(std::string device_path, LineFaults faults = {},
                         ReentryGuard::Now now = &ReentryGuard::Clock::now);
  ~SerialChannel() override;  // closes

  bool Open() const override;
  bool WritesWork() const override;
  void SetOpen(bool open) override;
  void PutBytes(std::span<const std::uint8_t> block) override;
  void PutBytesThen(std::span<const std::uint8_t> block, BlockDone done) override;
  std::uint8_t GetByte() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvent::dispenser
