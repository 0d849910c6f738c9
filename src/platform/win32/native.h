// SPDX-License-Identifier: MIT
// The Win32 backend's view of the platform boundary's opaque objects, and the helpers its files
// share. Private to src/platform/win32.
#pragma once

#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace qv::platform {

// A device: its handle, and whether it was opened as a serial port (a path beginning \\.\).
struct Device {
  HANDLE handle;
  bool serialPort;
};

// Events and threads are Win32 handles; the boundary's pointers are those handles.
inline HANDLE HandleOf(Device* device) {
  return device != nullptr ? device->handle : INVALID_HANDLE_VALUE;
}
inline HANDLE HandleOf(Event* event) {
  return event;
}
inline HANDLE HandleOf(Thread* thread) {
  return thread;
}

// The code of a Win32 call that returns a BOOL: 0 on success, else GetLastError() right after.
inline Error ResultOf(BOOL succeeded) {
  return succeeded ? kErrorSuccess : ::GetLastError();
}

// What the backend keeps in Overlapped::state: the native record of the operation, and whether it
// is a transfer (ReadFile or WriteFile) on a serial port, whose time-outs may end it short.
struct NativeOperation {
  OVERLAPPED native;
  bool serialTransfer;
};
static_assert(sizeof(NativeOperation) <= sizeof(Overlapped::state));
static_assert(alignof(NativeOperation) <= alignof(Overlapped));

// Starts a new operation in `overlapped`: the native record with the offsets and the event.
inline NativeOperation& BeginOperation(Device* device, Overlapped* overlapped, bool transfer) {
  auto* operation = new (overlapped->state) NativeOperation{};
  operation->native.Offset = overlapped->offset;
  operation->native.OffsetHigh = overlapped->offsetHigh;
  operation->native.hEvent = HandleOf(overlapped->event);
  operation->serialTransfer = transfer && device != nullptr && device->serialPort;
  return *operation;
}

// The operation last begun in `overlapped` (all zero, and so finished, if none was).
inline NativeOperation& OperationOf(Overlapped* overlapped) {
  return *std::launder(reinterpret_cast<NativeOperation*>(overlapped->state));
}

}  // namespace qv::platform
