// SPDX-License-Identifier: MIT
// The 10-byte record with which the USB driver answers one notification request.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint8_t kCardPresence = 13;

struct ScanNotification {
  std::uint8_t bytes[10] = {};  // code, 32-bit value (little-endian), 5 unused bytes

  std::uint8_t code() const { return bytes[0]; }
  std::uint32_t value() const {
    return static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
           static_cast<std::uint32_t>(bytes[3]) << 16 | static_cast<std::uint32_t>(bytes[4]) << 24;
  }
};
static_assert(sizeof(ScanNotification) == 10);

}  // namespace qv
