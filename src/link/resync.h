// SPDX-License-Identifier: MIT
// Bringing a reader's link back into step after an exchange that failed or was cut short.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

// The line must stay quiet this long before the link counts as in step again: the late reply of
// a timed-out exchange, or the rest of a cut reply whose frames could not be followed to the
// end, arrives and is dropped within it.
inline constexpr std::uint32_t kQuietMs = 1000;
// A reader that keeps sending for longer than this fails the exchange and stays out of step; the
// rest of a cut reply is read off for no longer either.
inline constexpr std::uint32_t kResyncLimitMs = 5000;

// Reads and drops whatever the reader sends until the line has been quiet for kQuietMs. 0 when
// it went quiet; WAIT_TIMEOUT when it did not within kResyncLimitMs; otherwise the code of the
// failing read or port call. Nothing is written to the reader.
std::uint32_t DrainUntilQuiet(Reader& reader);

}  // namespace qv
