// SPDX-License-Identifier: MIT
#include "link/resync.h"

#include "link/link_io.h"
#include "qvlib.h"
#include "reader/reader.h"
#include "reader/serial_setup.h"

namespace qv {
namespace {

constexpr std::uint32_t kSerialDrainRead = 255;
constexpr std::uint32_t kUsbDrainRead = 64;

// A serial read under these ends after kQuietMs without a byte, or at a 50 ms gap after bytes.
constexpr platform::CommTimeouts kDrainTimeouts = {50, 0, kQuietMs, 50, 500};

// One drain read: true in `quiet` when nothing came within kQuietMs.
std::uint32_t DrainOnce(Reader& reader, bool& quiet) {
  std::uint32_t count = 0;
  const std::uint32_t size = reader.isUsb ? kUsbDrainRead : kSerialDrainRead;
  const std::uint32_t error = ReadFrameBuffer(reader, size, kQuietMs, count);
  if (reader.trace && count > 0) reader.trace->Drained(reader.frame, count);
  if (reader.linkIoOutstanding) return QV_ERROR_IO_INCOMPLETE;
  if (reader.isUsb && error == platform::kWaitTimeout) {
    quiet = true;
    return 0;
  }
  if (error != 0) return error;
  // A USB read that completes with nothing is no quiet line (a quiet driver lets the wait run
  // out), nor a message to drop: it fails the drain as it fails an exchange's read.
  if (count == 0 && reader.isUsb) return QV_ERROR_READ_FAULT;
  quiet = count == 0;
  return 0;
}

std::uint32_t DrainReads(Reader& reader) {
  const std::uint32_t started = platform::TimeGetTime();
  for (;;) {
    bool quiet = false;
    if (std::uint32_t error = DrainOnce(reader, quiet)) return error;
    if (quiet) return 0;
    if (platform::TimeGetTime() - started >= kResyncLimitMs) return QV_WAIT_TIMEOUT;
  }
}

}  // namespace

std::uint32_t DrainUntilQuiet(Reader& reader) {
  if (reader.isUsb) return DrainReads(reader);
  if (std::uint32_t error = platform::SetCommTimeouts(reader.device, kDrainTimeouts)) return error;
  const std::uint32_t drained = DrainReads(reader);
  const std::uint32_t restored = platform::SetCommTimeouts(reader.device, kWorkingTimeouts);
  return drained != 0 ? drained : restored;
}

}  // namespace qv
