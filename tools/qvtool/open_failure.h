// SPDX-License-Identifier: MIT
// Why an open failed and what to try, from what the tool can see beside the error code: whether
// the path exists, whether any reader is attached at all, and how long the reader took.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtool {

// The library's form of a path: a serial port given as /dev/NAME becomes \\.\NAME.
std::string LibraryPath(const std::string& given);

// The meaning of `code` for an open of `opened` that took `elapsed`, when the tool knows it
// better than the code's table does (a reader that gave no answer in time); otherwise "".
std::string OpenFailureMeaning(std::uint32_t code, std::chrono::steady_clock::duration elapsed);

// Notes for an open of `opened` (given on the command line as `given`) that failed with `code`:
// the path tried, then why and what to try where the tool can tell.
std::vector<std::string> ExplainOpenFailure(const std::string& given, const std::string& opened,
                                            std::uint32_t code);

}  // namespace qvtool
