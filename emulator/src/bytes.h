// SPDX-License-Identifier: MIT
// Small byte helpers shared by the emulator: hex text, little-endian values, a stable hash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvemu {

using Bytes = std::vector<std::uint8_t>;

// Parses hex digits, ignoring spaces and colons; throws std::invalid_argument on anything else.
Bytes parseHex(std::string_view text);
// "0A 1B 2C" (spaced) or "0A1B2C".
std::string toHex(std::span<const std::uint8_t> bytes, bool spaced = true);

void appendLe16(Bytes& out, std::uint16_t value);
void appendLe32(Bytes& out, std::uint32_t value);

// FNV-1a, 32 bits: a value that stays the same from run to run for the same bytes.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes);

}  // namespace qvemu
