// SPDX-License-Identifier: MIT
// The status words of ISO/IEC 7816-4 responses, in words.
#pragma once

#include <cstdint>
#include <string>

namespace qvtool {

// What the status word SW1 SW2 means, as ISO/IEC 7816-4 defines it: "normal processing",
// "wrong length; 28 bytes are expected (Le 1C)", ...; "unknown status word" for other values.
std::string DescribeStatusWord(std::uint16_t statusWord);

}  // namespace qvtool
