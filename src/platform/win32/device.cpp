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
  *device = static_cast<Device*>(handle);
  return kErrorSuccess;
}

void CloseHandle(Device* device) {
  if (device != nullptr) ::CloseHandle(HandleOf(device));
}

Error FlushFileBuffers(Device* device) {
  return ResultOf(::FlushFileBuffers(HandleOf(device)));
}

}  // namespace qv::platform
