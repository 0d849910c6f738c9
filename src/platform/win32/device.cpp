// SPDX-License-Identifier: MIT
#include <cstring>

#include "platform/win32/native.h"

namespace qv::platform {

Error CreateFileA(const char* path, Device** device) {
  // Share mode 0: nobody else may open the device while the reader holds it.
  HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const Error error = ::GetLastError();
    *device = nullptr;
    return error;
  }
  auto* opened = new (std::nothrow) Device{handle, std::strncmp(path, "\\\\.\\", 4) == 0};
  if (opened == nullptr) {
    ::CloseHandle(handle);
    *device = nullptr;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *device = opened;
  return kErrorSuccess;
}

void CloseHandle(Device* device) {
  if (device == nullptr) return;
  ::CloseHandle(device->handle);
  delete device;
}

Error FlushFileBuffers(Device* device) {
  return ResultOf(::FlushFileBuffers(HandleOf(device)));
}

}  // namespace qv::platform
