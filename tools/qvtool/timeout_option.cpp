// SPDX-License-Identifier: MIT
#include "timeout_option.h"

#include <cmath>
#include <cstdlib>

namespace qvtool {
namespace {

// The longest --timeout: well inside what the clock's time points can hold.
constexpr double kLongestTimeout = 1e9;

}  // namespace

std::string CheckTimeout(std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == '\0' && std::isfinite(seconds) && seconds > 0 &&
      seconds <= kLongestTimeout) {
    return "";
  }
  return "\"" + text + "\" is not a time-out: give seconds above 0, at most 1e9";
}

std::chrono::steady_clock::time_point DeadlineAfter(const std::optional<double>& seconds) {
  using Clock = std::chrono::steady_clock;
  if (!seconds) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace qvtool
