// Byte strings as people and scripts read them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qvtool {

// "51 56 37 32": two upper-case hex digits a byte, separated by spaces.
std::string ToHex(std::span<const std::uint8_t> bytes);

// The bytes as text when every one is printable ASCII, otherwise an empty string.
std::string PrintableText(std::span<const std::uint8_t> bytes);

}  // namespace qvtool
