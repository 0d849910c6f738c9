// SPDX-License-Identifier: MIT
#include "link/link_io.h"

#include "reader/reader.h"

namespace qv {
namespace {

void Prepare(Reader& reader) {
  platform::ResetEvent(reader.overlapped.event);
  reader.overlapped.offset = 0;
  reader.overlapped.offsetHigh = 0;
}

// Finishes an issued write or read. On a COM port the port's time-outs end it; on USB a wait
// bounds it, and an operation that outlives the wait is cancelled. When even the cancel does not
// complete, the reader is marked: its frame buffer and overlapped record stay the driver's.
std::uint32_t Complete(Reader& reader, platform::Error issued, std::uint32_t waitMs,
                       std::uint32_t& count) {
  count = 0;
  if (issued != 0 && issued != platform::kErrorIoPending) return issued;
  if (reader.isUsb) {
    const std::uint32_t wait = platform::WaitForSingleObject(reader.overlapped.event, waitMs);
    if (wait != platform::kWaitObject0) {
      if (!CancelAndFinish(reader.device, reader.overlapped)) reader.linkIoOutstanding = true;
      return wait;
    }
  }
  return platform::GetOverlappedResult(reader.device, &reader.overlapped, &count, true);
}

}  // namespace

std::uint32_t WriteFrameBuffer(Reader& reader, std::uint32_t size, std::uint32_t& count) {
  Prepare(reader);
  const platform::Error issued =
      platform::WriteFile(reader.device, reader.frame, size, &reader.overlapped);
  return Complete(reader, issued, kUsbWaitMs, count);
}

std::uint32_t ReadFrameBuffer(Reader& reader, std::uint32_t size, std::uint32_t waitMs,
                              std::uint32_t& count) {
  Prepare(reader);
  const platform::Error issued =
      platform::ReadFile(reader.device, reader.frame, size, &reader.overlapped);
  return Complete(reader, issued, waitMs, count);
}

bool OutstandingIoFinished(Reader& reader) {
  std::uint32_t ignored = 0;
  if (reader.linkIoOutstanding) {
    if (platform::GetOverlappedResult(reader.device, &reader.overlapped, &ignored, false) ==
        platform::kErrorIoIncomplete) {
      return false;
    }
    reader.linkIoOutstanding = false;
  }
  if (reader.scanIoOutstanding) {
    if (platform::GetOverlappedResult(reader.device, &reader.scanOverlapped, &ignored, false) ==
        platform::kErrorIoIncomplete) {
      return false;
    }
    // The scan thread left the request's event open for the driver; it is done with it now.
    platform::CloseEvent(reader.scanOverlapped.event);
    reader.scanOverlapped.event = nullptr;
    reader.scanIoOutstanding = false;
  }
  return true;
}

bool CancelAndFinish(platform::Device* device, platform::Overlapped& overlapped) {
  platform::CancelIo(device);
  if (platform::WaitForSingleObject(overlapped.event, kCancelWaitMs) != platform::kWaitObject0) {
    return false;
  }
  std::uint32_t ignored = 0;
  platform::GetOverlappedResult(device, &overlapped, &ignored, true);
  return true;
}

}  // namespace qv
