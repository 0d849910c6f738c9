// SPDX-License-Identifier: MIT
// Byte strings as people and scripts read and write them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

// "51 56 37 32": two upper-case hex digits a byte, separated by spaces.
std::string ToHex(std::span<const std::uint8_t> bytes);

// "04A1B2C3": two upper-case hex digits a byte, nothing between them (UIDs).
std::string ToCompactHex(std::span<const std::uint8_t> bytes);

// The bytes as text when every one is printable ASCII, otherwise an empty string.
std::string PrintableText(std::span<const std::uint8_t> bytes);

// The value of a hex digit, either case; -1 for any other character.
int HexDigitValue(char c);

// Bytes written in hex, either case, with spaces, tabs and colons anywhere between the digits
// and a 0x before any group of them ("00A4 0400", "00:a4:04:00", "0x00A40400"); nullopt for any
// other character or an odd number of digits.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

// Why ParseHex refuses `text`: "'O' (character 5) is not a hex digit", or that the digits are an
// odd number; "" when it does not.
std::string WhyNotHex(std::string_view text);

// The length of a "0x" or "0X" that starts `text` where a group of hex digits may begin: 2 or 0.
std::size_t HexPrefixLength(std::string_view text);

// ParseHex for a command-line argument: throws UsageError naming `what` when it is not hex.
std::vector<std::uint8_t> ParseHexArgument(std::string_view text, std::string_view what);

}  // namespace qvtool
