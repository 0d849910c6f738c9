// SPDX-License-Identifier: MIT
// Bytes as the tests write them: hex, two digits a byte, upper case when printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qv::test {

// The bytes a hex word spells; "-" (no bytes) gives none.
inline std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The bytes in hex, two upper-case digits each, without separators.
inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", unsigned{byte});
    text += digits;
  }
  return text;
}

}  // namespace qv::test
