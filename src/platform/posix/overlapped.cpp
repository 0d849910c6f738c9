// SPDX-License-Identifier: MIT
// Overlapped I/O over POSIX descriptors.
//
// A serial port runs each operation to its end in the issuing call (its time-outs bound it) and
// reports it as completed at once. A driver socket tries the operation without blocking; when it
// cannot complete, the operation is recorded as pending in its Overlapped record and attached to
// its event, and it is finished later by whichever thread waits for that event or calls
// GetOverlappedResult: both poll the socket and retry.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

// Bounds one blocking poll of GetOverlappedResult when no event can tell it of a cancel.
constexpr int kRecheckWithoutEventMs = 50;

int DescriptorOf(const Device& device, OperationKind kind) {
  if (kind != OperationKind::kNotification) return device.fd;
  return device.notifyHungUp ? -1 : device.notifyFd;
}

short PollEventsOf(OperationKind kind) {
  return kind == OperationKind::kWrite ? POLLOUT : POLLIN;
}

void Attach(Overlapped* overlapped, Device* device, const Operation& operation) {
  if (overlapped->event == nullptr) return;
  std::lock_guard lock(overlapped->event->mutex);
  overlapped->event->attached = {overlapped, device, DescriptorOf(*device, operation.kind),
                                 PollEventsOf(operation.kind)};
}

void Detach(Overlapped* overlapped) {
  if (overlapped->event == nullptr) return;
  std::lock_guard lock(overlapped->event->mutex);
  if (overlapped->event->attached.overlapped == overlapped) overlapped->event->attached = {};
}

// Ends an operation with its result and signals its event. Caller holds the device's mutex.
void Finish(Overlapped* overlapped, std::uint32_t count, Error error) {
  Operation& operation = OperationOf(overlapped);
  const bool wasPending = operation.status == OperationStatus::kPending;
  operation.status = OperationStatus::kDone;
  operation.count = count;
  operation.error = error;
  if (wasPending) {
    operation.device->pending.Remove(overlapped);
    Detach(overlapped);
  }
  SetEvent(overlapped->event);
}

// One attempt of a socket operation without blocking. Returns true when it ended (with its
// result in `count` and `error`), false when it must wait for its descriptor.
bool Attempt(Device& device, Operation& operation, std::uint32_t& count, Error& error) {
  const int fd = DescriptorOf(device, operation.kind);
  if (fd < 0) return false;  // a closed notification socket never delivers: wait for a cancel
  const bool onDeviceSocket = operation.kind != OperationKind::kNotification;
  count = 0;
  if (onDeviceSocket && device.hungUp) {
    error = kErrorBrokenPipe;
    return true;
  }
  const ssize_t done =
      operation.kind == OperationKind::kWrite
          ? send(fd, operation.buffer, operation.size, MSG_DONTWAIT | MSG_NOSIGNAL)
          : recv(fd, operation.buffer, operation.size, MSG_DONTWAIT);  // cuts a longer message
  if (done < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    error = ErrorFromErrno(errno);
    if (onDeviceSocket && error == kErrorBrokenPipe) device.hungUp = true;
    return true;
  }
  if (done == 0 && operation.kind == OperationKind::kNotification && operation.size != 0) {
    // The driver dropped the notification channel; no notification can come any more, so the
    // request stays pending until it is cancelled instead of completing empty again and again.
    device.notifyHungUp = true;
    return false;
  }
  if (done == 0 && operation.kind == OperationKind::kRead && PeerHungUp(fd)) {
    // The end of the connection, not an empty message: the device is gone, as a broken pipe.
    device.hungUp = true;
    error = kErrorBrokenPipe;
    return true;
  }
  count = static_cast<std::uint32_t>(done);
  error = 0;
  return true;
}

// Retries a pending operation. Caller holds the device's mutex.
void Retry(Overlapped* overlapped) {
  Operation& operation = OperationOf(overlapped);
  if (operation.status != OperationStatus::kPending) return;
  std::uint32_t count = 0;
  Error error = 0;
  if (Attempt(*operation.device, operation, count, error)) {
    Finish(overlapped, count, error);
  } else if (DescriptorOf(*operation.device, operation.kind) < 0) {
    Attach(overlapped, operation.device, operation);  // stop polling a hung-up descriptor
  }
}

Operation& Begin(Device* device, Overlapped* overlapped, OperationKind kind, void* buffer,
                 std::uint32_t size) {
  return *new (overlapped->state)
      Operation{device, buffer, size, 0, 0, kind, OperationStatus::kIdle, pthread_self()};
}

// Issues a socket operation: completed at once, pending, or failed to start.
Error IssueOnSocket(Device* device, Overlapped* overlapped, OperationKind kind, void* buffer,
                    std::uint32_t size) {
  std::lock_guard lock(device->mutex);
  if (device->hungUp && kind != OperationKind::kNotification) return kErrorBrokenPipe;
  Operation& operation = Begin(device, overlapped, kind, buffer, size);
  std::uint32_t count = 0;
  Error error = 0;
  // Right after a flush found nothing queued, a reply can only come later: the read waits for
  // the socket first, and whoever waits for it tries it once the socket is readable.
  const bool tryNow = kind != OperationKind::kRead || !std::exchange(device->inputEmpty, false);
  if (tryNow && Attempt(*device, operation, count, error)) {
    if (error != 0) return error;
    Finish(overlapped, count, 0);
    return 0;
  }
  if (!device->pending.Add(overlapped)) return kErrorNotEnoughMemory;
  operation.status = OperationStatus::kPending;
  Attach(overlapped, device, operation);
  return kErrorIoPending;
}

Error IssueOnSerialPort(Device* device, Overlapped* overlapped, OperationKind kind, void* buffer,
                        std::uint32_t size) {
  std::uint32_t count = 0;
  const Error error = kind == OperationKind::kWrite ? WriteSerial(device, buffer, size, &count)
                                                    : ReadSerial(device, buffer, size, &count);
  if (error != 0) return error;
  std::lock_guard lock(device->mutex);
  Begin(device, overlapped, kind, buffer, size);
  Finish(overlapped, count, 0);
  return 0;
}

Error Issue(Device* device, Overlapped* overlapped, OperationKind kind, void* buffer,
            std::uint32_t size) {
  if (device == nullptr) return kErrorInvalidHandle;
  if (overlapped == nullptr) return kErrorInvalidParameter;
  if (device->serial) return IssueOnSerialPort(device, overlapped, kind, buffer, size);
  return IssueOnSocket(device, overlapped, kind, buffer, size);
}

// Blocks until the descriptor of a pending operation or its event is ready.
void AwaitProgress(Device* device, Overlapped* overlapped) {
  int fd = -1;
  short events = 0;
  {
    std::lock_guard lock(device->mutex);
    const Operation& operation = OperationOf(overlapped);
    fd = DescriptorOf(*device, operation.kind);
    events = PollEventsOf(operation.kind);
  }
  pollfd polled{fd, events, 0};
  if (overlapped->event == nullptr) {
    poll(&polled, 1, kRecheckWithoutEventMs);
    return;
  }
  PollWithEvent(polled, overlapped->event, -1);
}

}  // namespace

Operation& OperationOf(Overlapped* overlapped) {
  return *std::launder(reinterpret_cast<Operation*>(overlapped->state));
}

Attachment AttachmentOf(Event* event) {
  std::lock_guard lock(event->mutex);
  return event->attached;
}

void CompleteIfReady(const Attachment& attached) {
  std::lock_guard lock(attached.device->mutex);
  Retry(attached.overlapped);
}

Error WriteFile(Device* device, const void* buffer, std::uint32_t size, Overlapped* overlapped) {
  return Issue(device, overlapped, OperationKind::kWrite, const_cast<void*>(buffer), size);
}

Error ReadFile(Device* device, void* buffer, std::uint32_t size, Overlapped* overlapped) {
  return Issue(device, overlapped, OperationKind::kRead, buffer, size);
}

Error DeviceIoControl(Device* device, std::uint32_t code, void* output, std::uint32_t outputSize,
                      std::uint32_t* returned, Overlapped* overlapped) {
  if (device == nullptr) return kErrorInvalidHandle;
  if (overlapped == nullptr) return kErrorInvalidParameter;
  // Only the driver's notification request exists, and only a driver with a notification
  // socket serves it; a serial port has no such request at all.
  if (code != kIoctlScanNotification || device->serial || device->notifyFd < 0) {
    return kErrorNotSupported;
  }
  const Error issued =
      IssueOnSocket(device, overlapped, OperationKind::kNotification, output, outputSize);
  if (issued == 0 && returned != nullptr) {
    std::lock_guard lock(device->mutex);
    *returned = OperationOf(overlapped).count;
  }
  return issued;
}

Error GetOverlappedResult(Device* device, Overlapped* overlapped, std::uint32_t* count, bool wait) {
  if (device == nullptr) return kErrorInvalidHandle;
  if (overlapped == nullptr) return kErrorInvalidParameter;
  for (;;) {
    {
      std::lock_guard lock(device->mutex);
      Retry(overlapped);
      const Operation& operation = OperationOf(overlapped);
      // A record that never carried an operation reads as a finished one of 0 bytes, as the
      // zeroed OVERLAPPED of Windows does.
      if (operation.status != OperationStatus::kPending) {
        if (count != nullptr) *count = operation.count;
        return operation.error;
      }
      if (!wait) return kErrorIoIncomplete;
    }
    AwaitProgress(device, overlapped);
  }
}

Error CancelIo(Device* device) {
  if (device == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(device->mutex);
  const pthread_t self = pthread_self();
  const PendingOperations pending = device->pending;
  for (Overlapped* overlapped : pending) {
    if (pthread_equal(OperationOf(overlapped).issuer, self)) {
      Finish(overlapped, 0, kErrorOperationAborted);
    }
  }
  return 0;
}

void AbortAll(Device* device) {
  std::lock_guard lock(device->mutex);
  const PendingOperations pending = device->pending;
  for (Overlapped* overlapped : pending) Finish(overlapped, 0, kErrorOperationAborted);
}

}  // namespace qv::platform

namespace qv::platform {

// Closing an event under a pending operation would leave the operation signalling a freed event.
void AbortAttached(Event* event) {
  const Attachment attached = AttachmentOf(event);
  if (attached.overlapped == nullptr) return;
  std::lock_guard lock(attached.device->mutex);
  const Operation& operation = OperationOf(attached.overlapped);
  if (operation.status == OperationStatus::kPending && attached.overlapped->event == event) {
    Finish(attached.overlapped, 0, kErrorOperationAborted);
  }
}

}  // namespace qv::platform
