// SPDX-License-Identifier: MIT
// Line settings and time-outs of a reader on a serial port.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qv {

class Reader;

inline constexpr std::uint32_t kReaderBaudRate = 57600;

// Short time-outs while synchronising, so that a silent port fails the open quickly.
inline constexpr platform::CommTimeouts kSyncTimeouts = {100, 100, 100, 50, 500};
// The time-outs every later exchange relies on to end a stalled read or write.
inline constexpr platform::CommTimeouts kWorkingTimeouts = {200, 100, 2000, 50, 500};

// 57600 8N1 without flow control, then synchronisation (0x55 0xAA) under kSyncTimeouts, then
// kWorkingTimeouts. Returns 0 or the code of the first failing step.
std::uint32_t SetUpSerialPort(Reader& reader);

}  // namespace qv
