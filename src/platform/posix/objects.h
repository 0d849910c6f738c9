// SPDX-License-Identifier: MIT
// The POSIX backend's objects behind the opaque handles of the platform boundary, and the helpers
// its files share. Private to src/platform/posix.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace qv::platform {

inline constexpr Error kErrorInvalidFunction = 1;
inline constexpr Error kErrorPathNotFound = 3;
inline constexpr Error kErrorBrokenPipe = 109;
inline constexpr Error kErrorFilenameExcedRange = 206;
inline constexpr Error kErrorMoreData = 234;
inline constexpr Error kErrorIoDevice = 1117;

// A serial port (a terminal below /dev) or the device socket of a USB driver.
// The operations under way on a device, in a fixed array so that issuing one allocates nothing.
// A reader has at most two at a time (its exchange and its scan thread's request).
class PendingOperations {
 public:
  bool Add(Overlapped* overlapped) {
    if (count_ == slots_.size()) return false;
    slots_[count_++] = overlapped;
    return true;
  }
  void Remove(Overlapped* overlapped) {
    count_ = static_cast<std::size_t>(std::remove(begin(), end(), overlapped) - begin());
  }
  Overlapped* const* begin() const { return slots_.data(); }
  Overlapped* const* end() const { return slots_.data() + count_; }
  Overlapped** begin() { return slots_.data(); }
  Overlapped** end() { return slots_.data() + count_; }

 private:
  std::array<Overlapped*, 8> slots_{};
  std::size_t count_ = 0;
};

struct Device {
  int fd = -1;
  int notifyFd = -1;  // the driver's notification socket; -1 when there is none
  bool serial = false;
  bool notifyHungUp = false;  // the driver closed the notification socket
  // The driver closed the device socket: like a Windows handle to a device that is gone, every
  // later read, write and flush fails with ERROR_BROKEN_PIPE until the device is closed.
  bool hungUp = false;
  std::mutex mutex;  // guards the fields below and every Operation of this device
  // A purge or flush has just found or left nothing to read: the next read waits for the
  // descriptor before it tries, instead of trying only to learn that nothing is there.
  bool inputEmpty = false;
  // A serial port's receive queue on this side: a read takes what the line has, up to its size,
  // and later reads are served from here first, as a COM port driver's input buffer serves them.
  std::array<unsigned char, 4096> input{};
  std::size_t inputAt = 0;
  std::size_t inputEnd = 0;
  CommTimeouts timeouts;
  PendingOperations pending;
};

// A pending operation, as its event knows it: what a wait must poll to finish it.
struct Attachment {
  Overlapped* overlapped = nullptr;
  Device* device = nullptr;
  int fd = -1;
  short events = 0;
};

// An event is a flag, and an eventfd for the threads that must sleep until it is set: the
// descriptor is raised only while a thread sleeps in poll on it, so setting, resetting and taking
// an event that nobody sleeps on is no system call. Whenever the descriptor is raised the flag is
// set, so a poll never wakes for an event that is not signalled.
struct Event {
  int fd = -1;
  bool manualReset = true;
  std::mutex mutex;  // guards the fields below
  bool signalled = false;
  int sleepers = 0;       // threads in poll on `fd`
  bool fdRaised = false;  // the eventfd's counter is above zero
  Attachment attached;    // the operation whose completion signals this event, if pending
};

// Polls `polled` and `event` together for at most `timeoutMs` (-1: no limit), without taking the
// event; returns at once when the event is already signalled (polled.revents then stays 0).
void PollWithEvent(pollfd& polled, Event* event, int timeoutMs);

enum class OperationKind : std::uint8_t { kRead, kWrite, kNotification };
enum class OperationStatus : std::uint8_t { kIdle, kPending, kDone };

// What the backend keeps in Overlapped::state. All fields are guarded by the device's mutex.
struct Operation {
  Device* device;
  void* buffer;
  std::uint32_t size;
  std::uint32_t count;
  Error error;
  OperationKind kind;
  OperationStatus status;
  pthread_t issuer;  // CancelIo cancels only the calling thread's operations
};
static_assert(sizeof(Operation) <= sizeof(Overlapped::state));
static_assert(alignof(Operation) <= alignof(Overlapped));

Operation& OperationOf(Overlapped* overlapped);

// errno as the Win32 code a Windows caller would see for the same failure.
Error ErrorFromErrno(int error);

// Opens `/dev/NAME` for a path `\\.\NAME`, exclusively, non-blocking.
Error OpenSerialPort(const char* name, Device* device);
// Connects to a driver's device socket and its notification socket.
Error ConnectDriverSocket(const char* path, Device* device);
// Drops the messages waiting on a driver socket.
Error DiscardQueuedMessages(Device* device);
// Whether the driver has closed the socket (or its sending side): a read of nothing from it is
// then the end of the connection, not an empty message.
bool PeerHungUp(int fd);

// Serial reads and writes run to completion in the issuing call, ended by the port's time-outs.
// Result: 0 with *count set (short when a time-out ended it), or the code of a failure.
Error ReadSerial(Device* device, void* buffer, std::uint32_t size, std::uint32_t* count);
Error WriteSerial(Device* device, const void* buffer, std::uint32_t size, std::uint32_t* count);

// Ends every pending operation of a device with ERROR_OPERATION_ABORTED (the device is closing),
// or the one attached to an event that is closing.
void AbortAll(Device* device);
void AbortAttached(Event* event);

// Finishes the pending operation of `attached` if its descriptor is ready; signals its event then.
void CompleteIfReady(const Attachment& attached);
// The event's pending operation as a wait must poll it (overlapped null when there is none).
Attachment AttachmentOf(Event* event);

// The driver directory: $QVLIB_DRIVER_DIR, $XDG_RUNTIME_DIR/qvlib, or /tmp/qvlib-<uid>.
std::string DriverDirectory();

// Milliseconds of the monotonic clock, not wrapped.
std::uint64_t MonotonicMilliseconds();

}  // namespace qv::platform
