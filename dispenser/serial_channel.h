// The serial dispenser link on a POSIX terminal device: 9600 8E1, DTR on, RTS off, no flow
// control, held for this program alone.
#pragma once

#include <memory>
#include <string>

#include "dispenser/channel.h"

namespace corvent::dispenser {

class SerialChannel final : public DispenserChannel {
 public:
  explicit SerialChannel(std::string device_path);
  ~SerialChannel() override;  // closes

  bool Open() const override;
  void SetOpen(bool open) override;
  void PutBytes(std::span<const std::uint8_t> block) override;
  std::uint8_t GetByte() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvent::dispenser
