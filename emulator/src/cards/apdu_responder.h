// SPDX-License-Identifier: MIT
// What answers the command APDUs of an ISO 14443-4 card: a scripted table or a relay to an
// external card emulator.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "bytes.h"

namespace qvemu {

class ApduResponder {
 public:
  virtual ~ApduResponder() = default;
  // The response APDU to `command`, or nullopt when the card gives no answer.
  virtual std::optional<Bytes> respond(const Bytes& command) = 0;
  // The card's link has ended or it lost power: the next command finds it freshly reset.
  virtual void powerDown() {}
};

// The responder of a card's "apdu" entry (absent: an empty script); throws
// std::invalid_argument when the entry is malformed.
std::unique_ptr<ApduResponder> makeApduResponder(const nlohmann::json& apdu);

}  // namespace qvemu
