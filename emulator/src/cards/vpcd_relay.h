// SPDX-License-Identifier: MIT
// Relays command APDUs to an external card emulator that speaks the vpcd protocol over TCP
// (for example vicc in reversed mode): the emulator connects as the reader side.
//
// Each message carries a 2-byte big-endian length first. A 1-byte message is a control
// (0 power off, 1 power on, 2 reset, 4 get ATR, which is answered with the ATR); a longer one
// is a command APDU, answered by the response APDU. The connection is made on first use, and
// every connect and answer has a bounded wait, so a dead relay makes a mute card, never a hung
// reader. Blocking: the reader waits for the relay as a real reader waits for its card.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cards/apdu_responder.h"

namespace qvemu {

class VpcdRelay : public ApduResponder {
 public:
  static constexpr std::chrono::milliseconds kConnectWait{500};
  static constexpr std::chrono::milliseconds kAnswerWait{1000};

  VpcdRelay(std::uint32_t ipv4, std::uint16_t port);  // address in host byte order
  ~VpcdRelay() override;
  VpcdRelay(const VpcdRelay&) = delete;
  VpcdRelay& operator=(const VpcdRelay&) = delete;

  // From "HOST:PORT" with a dotted IPv4 host or "localhost"; throws std::invalid_argument.
  static std::unique_ptr<VpcdRelay> fromAddress(const std::string& address);

  std::optional<Bytes> respond(const Bytes& command) override;
  // Sends power off when connected; the next command powers the card on again.
  void powerDown() override;

 private:
  bool connectAndPowerOn();
  bool sendMessage(const Bytes& message);
  std::optional<Bytes> receiveMessage();
  bool receiveExactly(std::uint8_t* into, std::size_t count,
                      std::chrono::steady_clock::time_point deadline);
  void disconnect();

  std::uint32_t ipv4_;
  std::uint16_t port_;
  int socket_ = -1;
  bool powered_ = false;
};

}  // namespace qvemu
