// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

namespace qv::platform {
namespace {

// A read or write that a serial port's time-outs end completes short on Windows, with a success
// status; wine reports the same completion as ERROR_TIMEOUT. Both are taken as the short
// completion, with the bytes that were transferred. A USB driver's code is passed on unchanged.
bool IsShortCompletion(const NativeOperation& operation, Error error) {
  return operation.serialTransfer && error == kErrorTimeout;
}

// The result of issuing an operation: 0 when it completed at once, else the call's code
// (kErrorIoPending while it is under way).
Error IssueResult(BOOL completed, const NativeOperation& operation) {
  if (completed) return kErrorSuccess;
  const Error error = ::GetLastError();
  return IsShortCompletion(operation, error) ? kErrorSuccess : error;
}

}  // namespace

Error WriteFile(Device* device, const void* buffer, std::uint32_t size, Overlapped* overlapped) {
  NativeOperation& operation = BeginOperation(device, overlapped, true);
  return IssueResult(::WriteFile(HandleOf(device), buffer, size, nullptr, &operation.native),
                     operation);
}

Error ReadFile(Device* device, void* buffer, std::uint32_t size, Overlapped* overlapped) {
  NativeOperation& operation = BeginOperation(device, overlapped, true);
  return IssueResult(::ReadFile(HandleOf(device), buffer, size, nullptr, &operation.native),
                     operation);
}

Error GetOverlappedResult(Device* device, Overlapped* overlapped, std::uint32_t* count, bool wait) {
  NativeOperation& operation = OperationOf(overlapped);
  DWORD transferred = 0;
  const BOOL finished =
      ::GetOverlappedResult(HandleOf(device), &operation.native, &transferred, wait);
  const Error error = finished ? kErrorSuccess : ::GetLastError();
  *count = transferred;
  return IsShortCompletion(operation, error) ? kErrorSuccess : error;
}

Error CancelIo(Device* device) {
  return ResultOf(::CancelIo(HandleOf(device)));
}

Error DeviceIoControl(Device* device, std::uint32_t code, void* output, std::uint32_t outputSize,
                      std::uint32_t* returned, Overlapped* overlapped) {
  NativeOperation& operation = BeginOperation(device, overlapped, false);
  DWORD bytes = *returned;
  const BOOL completed = ::DeviceIoControl(HandleOf(device), code, nullptr, 0, output, outputSize,
                                           &bytes, &operation.native);
  if (!completed) return ::GetLastError();
  *returned = bytes;
  return kErrorSuccess;
}

}  // namespace qv::platform
