// The TCP dispenser link: a client connection with Telnet processing. Built and selectable,
// never opened by the kiosk's stored configuration.
#pragma once

#include <memory>
#include <string>

#include "dispenser/channel.h"

namespace corvent::dispenser {

class TcpChannel final : public DispenserChannel {
 public:
  TcpChannel(std::string address, std::string port);
  ~TcpChannel() override;

  bool Open() const override;
  void SetOpen(bool open) override;
  void PutBytes(std::span<const std::uint8_t> block) override;
  void PutBytesThen(std::span<const std::uint8_t> block, BlockDone done) override;
  std::uint8_t GetByte() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvent::dispenser
