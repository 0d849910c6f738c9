// SPDX-License-Identifier: MIT
// What the Mifare commands share: a request of a given payload length and the exchange that
// judges the reply by its status alone.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace qv {

inline LinkRequest MifareRequest(std::uint8_t command, std::uint32_t length) {
  LinkRequest request;
  request.command = command;
  request.length = length;
  return request;
}

inline std::uint8_t LowByte(std::uint32_t value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}

// Runs the exchange: its own code when it fails, SCARD_F_COMM_ERROR when the reader refuses.
// A reply of any length is accepted.
std::uint32_t SendMifareCommand(Reader& reader, const LinkRequest& request, LinkResponse& response);
std::uint32_t SendMifareCommand(Reader& reader, const LinkRequest& request);

}  // namespace qv
