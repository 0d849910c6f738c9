// SPDX-License-Identifier: MIT
// The in-memory backend of the benchmarks: every platform call completes at once and costs a few
// instructions. Only what an exchange uses does anything; the rest fails as an absent system would.
#include "memory_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace qv::platform {

// Implements the platform calls on one static device whose reads come from prepared replies, with
// events that are plain flags. SetReplies copies the replies and rewinds the device. WriteFile
// ignores the request bytes and ReadFile copies out the next reply bytes; both store their count
// in the overlapped structure and signal its event before returning, so a following wait succeeds
// at once and GetOverlappedResult only hands the count back. Device, replies and events have no
// locking, so they must be used from one thread at a time.
struct Device {
  bool serial = false;
  // Offset in the prepared bytes where the next read starts.
  std::size_t cursor = 0;
  // Index of the chunk whose end limits the next USB read; serial reads leave it alone.
  std::size_t chunk = 0;
};
struct Event {
  bool manualReset = true;
  bool signalled = false;
};
struct Thread {};
struct DeviceInfoSet {};

}  // namespace qv::platform

namespace qv::bench {
namespace {

PreparedReplies prepared;
platform::Device device;

struct Completion {
  std::uint32_t count;
};

// The count lives in the overlapped structure's own state storage, so a write and a read with
// separate structures keep separate results. That storage must be large enough and aligned for a
// Completion.
Completion& CompletionOf(platform::Overlapped* overlapped) {
  return *reinterpret_cast<Completion*>(overlapped->state);
}

void Rewind() {
  device.cursor = 0;
  device.chunk = 0;
}

}  // namespace

// Appends after the end of the last chunk. On an empty buffer, 130 data bytes make a 132-byte
// frame with USB chunk ends 64, 128 and 132, or the single end 132 on serial. The caller must keep
// the total within kCapacity and kMostChunks, and dataBytes within the 255 that the length byte
// can hold.
void PreparedReplies::AddFrame(std::uint8_t status, std::size_t dataBytes, bool usb) {
  std::size_t end = chunks == 0 ? 0 : chunkEnd[chunks - 1];
  const std::size_t frameEnd = end + 2 + dataBytes;
  bytes[end] = status;
  bytes[end + 1] = static_cast<std::uint8_t>(dataBytes);
  for (std::size_t i = end + 2; i < frameEnd; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  if (!usb) {
    chunkEnd[chunks++] = frameEnd;
    return;
  }
  while (end < frameEnd) {
    end = std::min(end + 64, frameEnd);
    chunkEnd[chunks++] = end;
  }
}

void SetReplies(const PreparedReplies& replies) {
  prepared = replies;
  Rewind();
}

}  // namespace qv::bench

namespace qv::platform {

using bench::device;
using bench::prepared;

// Hands out the same device at each open and does not rewind it; only the path prefix decides
// whether reads act as serial or USB.
Error CreateFileA(const char* path, Device** opened) {
  device.serial = std::strncmp(path, "\\\\.\\", 4) == 0;
  *opened = &device;
  return 0;
}
void CloseHandle(Device*) {}

Error GetCommState(Device*, CommState*) {
  return 0;
}
Error SetCommState(Device*, const CommState&) {
  return 0;
}
Error GetCommTimeouts(Device*, CommTimeouts*) {
  return 0;
}
Error SetCommTimeouts(Device*, const CommTimeouts&) {
  return 0;
}
Error ClearCommBreak(Device*) {
  return 0;
}
Error PurgeComm(Device*, std::uint32_t) {
  bench::Rewind();
  return 0;
}
Error FlushFileBuffers(Device*) {
  bench::Rewind();
  return 0;
}

Error WriteFile(Device*, const void*, std::uint32_t size, Overlapped* overlapped) {
  bench::CompletionOf(overlapped).count = size;
  overlapped->event->signalled = true;
  return 0;
}

// With that 132-byte frame prepared, 260-byte USB reads return 64, 64 and 4 bytes, while one
// serial read returns 132. Once the replies are used up, a read still succeeds and signals, with a
// count of zero.
Error ReadFile(Device* from, void* buffer, std::uint32_t size, Overlapped* overlapped) {
  const std::size_t total = prepared.chunks == 0 ? 0 : prepared.chunkEnd[prepared.chunks - 1];
  std::size_t end = std::min<std::size_t>(from->cursor + size, total);
  if (!from->serial && from->chunk < prepared.chunks) {
    end = std::min(end, prepared.chunkEnd[from->chunk++]);
  }
  // The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t count = end > from->cursor ? end - from->cursor : 0;
  std::memcpy(buffer, prepared.bytes + from->cursor, count);
  from->cursor += count;
  bench::CompletionOf(overlapped).count = static_cast<std::uint32_t>(count);
  overlapped->event->signalled = true;
  return 0;
}

// The wait flag can be ignored because reads and writes are complete when they return.
Error GetOverlappedResult(Device*, Overlapped* overlapped, std::uint32_t* count, bool) {
  *count = bench::CompletionOf(overlapped).count;
  return 0;
}
Error CancelIo(Device*) {
  return 0;
}
Error DeviceIoControl(Device*, std::uint32_t, void*, std::uint32_t, std::uint32_t*, Overlapped*) {
  return kErrorNotSupported;
}

Error CreateEventA(bool manualReset, bool initialState, Event** event) {
  *event = new Event{manualReset, initialState};
  return 0;
}
void CloseEvent(Event* event) {
  delete event;
}
Error SetEvent(Event* event) {
  event->signalled = true;
  return 0;
}
Error ResetEvent(Event* event) {
  event->signalled = false;
  return 0;
}
std::uint32_t WaitForSingleObject(Event* event, std::uint32_t) {
  // Never blocks: an unsignalled event counts as timed out at once, whatever the timeout.
  if (!event->signalled) return kWaitTimeout;
  // An auto-reset event is used up by the wait that succeeds on it.
  if (!event->manualReset) event->signalled = false;
  return kWaitObject0;
}
std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events,
                                     std::uint32_t milliseconds) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // The lowest signalled index wins, and later auto-reset events stay signalled.
    if (WaitForSingleObject(events[i], milliseconds) == kWaitObject0) return kWaitObject0 + i;
  }
  return kWaitTimeout;
}

Error CreateThread(ThreadStart, void*, Thread**) {
  return kErrorNotSupported;
}
// CreateThread refuses, so there is never a running thread to wait for.
std::uint32_t WaitForThread(Thread*, std::uint32_t) {
  return kWaitObject0;
}
void CloseThread(Thread*) {}

// The clock stands still: the difference of two readings is zero, and Sleep returns at once, so
// neither adds waiting time to a measurement.
std::uint32_t TimeGetTime() {
  return 0;
}
void Sleep(std::uint32_t) {}

namespace {
// Kept per thread, so one thread's error does not overwrite another's.
thread_local std::uint32_t lastError = 0;
}
std::uint32_t GetLastError() {
  return lastError;
}
void SetLastError(std::uint32_t code) {
  lastError = code;
}

void* HeapAlloc(std::size_t size) {
  return std::malloc(size);
}
void HeapFree(void* block) {
  std::free(block);
}

// There is no device set, and the enumeration calls below report the end of the list at whatever
// index, so a search finds nothing.
DeviceInfoSet* SetupDiGetClassDevsA(const Guid&) {
  return nullptr;
}
void SetupDiDestroyDeviceInfoList(DeviceInfoSet*) {}
Error GetDeviceInterfacePath(DeviceInfoSet*, const Guid&, std::uint32_t, char*, std::size_t) {
  return kErrorNoMoreItems;
}
Error SetupDiEnumDeviceInfo(DeviceInfoSet*, std::uint32_t) {
  return kErrorNoMoreItems;
}
Error QueryPortName(DeviceInfoSet*, std::uint32_t, char*, std::uint32_t, std::uint32_t*,
                    std::uint32_t*) {
  return kErrorNoMoreItems;
}
bool IsSerialPortName(const char*, std::size_t) {
  return false;
}

// No environment: the benchmarks measure the link without a frame trace.
std::uint32_t GetEnvironmentVariableA(const char*, char*, std::uint32_t) {
  return 0;
}
Error OpenTraceOutput(const char*, TraceOutput**) {
  return kErrorNotSupported;
}
void WriteTraceOutput(TraceOutput*, const char*, std::uint32_t) {}
void CloseTraceOutput(TraceOutput*) {}
void GetLocalTime(TimeOfDay*) {}
// Traces are never opened here (OpenTraceOutput refuses), so no capture asks for the time.
std::uint64_t GetSystemTimePreciseAsFileTime() {
  return 0;
}

}  // namespace qv::platform
