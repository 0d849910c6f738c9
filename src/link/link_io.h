// SPDX-License-Identifier: MIT
// The reader's own link operations: one write or read at a time on its frame buffer and its
// overlapped record, completed under the transport's rule, and cancels that may not finish.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qv {

class Reader;

inline constexpr std::uint32_t kUsbWaitMs = 2000;  // each USB write and read of an exchange
// How long a cancelled USB operation is given to complete. A driver that takes longer keeps the
// operation's memory: it is never reused or freed until the operation has completed.
inline constexpr std::uint32_t kCancelWaitMs = 1000;

// Writes `size` bytes of the reader's frame buffer; `count` is what went out.
std::uint32_t WriteFrameBuffer(Reader& reader, std::uint32_t size, std::uint32_t& count);
// Reads up to `size` bytes into the reader's frame buffer. On USB the read is given `waitMs`; a
// read that outlives it is cancelled and the wait's result returned.
std::uint32_t ReadFrameBuffer(Reader& reader, std::uint32_t size, std::uint32_t waitMs,
                              std::uint32_t& count);
// Whether the cancelled operations of the reader (its exchange's, its scan thread's) have
// completed by now; each that has is given back to the reader. Called with the link lock held.
bool OutstandingIoFinished(Reader& reader);

// Cancels the calling thread's operations on `device` and waits at most kCancelWaitMs for the one
// of `overlapped` to complete. False when it has not: its memory still belongs to the driver.
bool CancelAndFinish(platform::Device* device, platform::Overlapped& overlapped);

}  // namespace qv
