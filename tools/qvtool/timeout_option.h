// SPDX-License-Identifier: MIT
// --timeout SECONDS, as the commands that wait for events take it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qvtool {

// CLI11 check of a time-out: a finite number of seconds above 0 and at most 1e9 (about 31
// years); an infinite, not-a-number or larger value would overflow the deadline and end the wait
// at once. Returns "" or the message for the refusal.
std::string CheckTimeout(std::string& text);

// The time point `seconds` from now; without a time-out, the end of time.
std::chrono::steady_clock::time_point DeadlineAfter(const std::optional<double>& seconds);

}  // namespace qvtool
