// The Win32 backend's view of the platform boundary's opaque objects, and the helpers its files
// share. Private to src/platform/win32.
#pragma once

#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace qv::platform {

// Devices, events and threads are Win32 handles; the boundary's pointers are those handles.
inline HANDLE HandleOf(Device* device) {
  return device;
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

// What the backend keeps in Overlapped::state: the native record of the operation and whether it
// is a transfer (ReadFile or WriteFile) rather than a device-control request.
struct NativeOperation {
  OVERLAPPED native;
  bool transfer;
};
static_assert(sizeof(NativeOperation) <= sizeof(Overlapped::state));
static_assert(alignof(NativeOperation) <= alignof(Overlapped));

// Starts a new operation in `overlapped`: the native record with the offsets and the event.
inline NativeOperation& BeginOperation(Overlapped* overlapped, bool transfer) {
  auto* operation = new (overlapped->state) NativeOperation{};
  operation->native.Offset = overlapped->offset;
  operation->native.OffsetHigh = overlapped->offsetHigh;
  operation->native.hEvent = HandleOf(overlapped->event);
  operation->transfer = transfer;
  return *operation;
}

// The operation last begun in `overlapped` (all zero, and so finished, if none was).
inline NativeOperation& OperationOf(Overlapped* overlapped) {
  return *std::launder(reinterpret_cast<NativeOperation*>(overlapped->state));
}

}  // namespace qv::platform
