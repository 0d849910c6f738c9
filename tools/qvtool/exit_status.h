// Exit statuses that more than one subcommand gives (main.cpp lists them all in --help).
#pragma once

namespace qvtool {

inline constexpr int kLibraryFailure = 1;
inline constexpr int kUsageError = 2;
// --count N with --timeout: the time-out came before N events.
inline constexpr int kCountNotReached = 3;
// No card or tag present: an answer, not a fault.
inline constexpr int kNothingPresent = 4;
// apdu: a response did not match the expectation given for it.
inline constexpr int kResponseMismatch = 5;

}  // namespace qvtool
