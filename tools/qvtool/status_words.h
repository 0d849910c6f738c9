// SPDX-License-Identifier: MIT
// The status words of ISO/IEC 7816-4 responses, in words.
#pragma once

#include <cstdint>
#include <string>

namespace qvtool {

// SW1 of "61 xx": xx more response bytes wait for GET RESPONSE (00 for 256 or more).
inline constexpr std::uint8_t kMoreDataAvailable = 0x61;

// What the status word SW1 SW2 means, as ISO/IEC 7816-4 defines it: "normal processing",
// "wrong length; 28 bytes are expected (Le 1C)", ...; "unknown status word" for other values.
std::string DescribeStatusWord(std::uint16_t statusWord);

}  // namespace qvtool
