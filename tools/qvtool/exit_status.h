// SPDX-License-Identifier: MIT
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
// mifare dump or restore: some sectors were left out (the summary lists them).
inline constexpr int kSectorsLeftOut = 6;
// ndef: the tag's content was refused (not NDEF, malformed, read-only, message too large).
inline constexpr int kNdefRefused = 7;
// qvtool itself failed: it ran out of memory, or met a fault it has no better status for.
inline constexpr int kToolFailure = 8;

}  // namespace qvtool
