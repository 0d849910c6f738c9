// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstring>

#include "platform/win32/native.h"

// After windows.h, which it needs.
#include <setupapi.h>

namespace qv::platform {
namespace {

// A device-information set is the SetupAPI handle.
HDEVINFO HandleOf(DeviceInfoSet* set) {
  return set;
}

GUID NativeGuid(const Guid& cls) {
  GUID guid;
  guid.Data1 = cls.data1;
  guid.Data2 = cls.data2;
  guid.Data3 = cls.data3;
  std::memcpy(guid.Data4, cls.data4, sizeof guid.Data4);
  return guid;
}

// Copies the detail's DevicePath, which ends within the `size` bytes of the detail block.
Error CopyDevicePath(const SP_DEVICE_INTERFACE_DETAIL_DATA_A& detail, DWORD size, char* path,
                     std::size_t capacity) {
  const std::size_t room = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  const std::size_t length = strnlen(detail.DevicePath, room);
  if (length + 1 > capacity) return kErrorInsufficientBuffer;
  std::memcpy(path, detail.DevicePath, length);
  path[length] = '\0';
  return kErrorSuccess;
}

Error EnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index, SP_DEVINFO_DATA* info) {
  if (set == nullptr) return kErrorInvalidHandle;
  info->cbSize = sizeof *info;
  return ResultOf(::SetupDiEnumDeviceInfo(HandleOf(set), index, info));
}

}  // namespace

DeviceInfoSet* SetupDiGetClassDevsA(const Guid& cls) {
  const GUID guid = NativeGuid(cls);
  HDEVINFO set =
      ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  return set == INVALID_HANDLE_VALUE ? nullptr : static_cast<DeviceInfoSet*>(set);
}

void SetupDiDestroyDeviceInfoList(DeviceInfoSet* set) {
  if (set != nullptr) ::SetupDiDestroyDeviceInfoList(HandleOf(set));
}

Error GetDeviceInterfacePath(DeviceInfoSet* set, const Guid& cls, std::uint32_t index, char* path,
                             std::size_t capacity) {
  if (set == nullptr) return kErrorInvalidHandle;
  const GUID guid = NativeGuid(cls);
  SP_DEVICE_INTERFACE_DATA deviceInterface{};
  deviceInterface.cbSize = sizeof deviceInterface;
  if (!::SetupDiEnumDeviceInterfaces(HandleOf(set), nullptr, &guid, index, &deviceInterface)) {
    return ::GetLastError();
  }

  DWORD size = 0;
  ::SetupDiGetDeviceInterfaceDetailA(HandleOf(set), &deviceInterface, nullptr, 0, &size, nullptr);
  const Error sizing = ::GetLastError();
  if (sizing != kErrorInsufficientBuffer) return sizing != 0 ? sizing : kErrorGenFailure;

  auto* detail =
      static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (detail == nullptr) return kErrorNotEnoughMemory;
  // The size of the fixed part, as the platform wants it: 5 in a 32-bit process, 8 in a 64-bit.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  Error error = ResultOf(::SetupDiGetDeviceInterfaceDetailA(HandleOf(set), &deviceInterface, detail,
                                                            size, nullptr, nullptr));
  if (error == kErrorSuccess) error = CopyDevicePath(*detail, size, path, capacity);
  ::HeapFree(::GetProcessHeap(), 0, detail);
  return error;
}

Error SetupDiEnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index) {
  SP_DEVINFO_DATA info;
  return EnumDeviceInfo(set, index, &info);
}

Error QueryPortName(DeviceInfoSet* set, std::uint32_t index, char* value, std::uint32_t capacity,
                    std::uint32_t* type, std::uint32_t* size) {
  SP_DEVINFO_DATA info;
  if (Error error = EnumDeviceInfo(set, index, &info)) return error;
  HKEY key =
      ::SetupDiOpenDevRegKey(HandleOf(set), &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return ::GetLastError();
  DWORD valueType = 0;
  DWORD valueSize = capacity;
  const LSTATUS status = ::RegQueryValueExA(key, "PortName", nullptr, &valueType,
                                            reinterpret_cast<BYTE*>(value), &valueSize);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return static_cast<Error>(status);
  *type = valueType;
  *size = valueSize;
  return kErrorSuccess;
}

bool IsSerialPortName(const char* name, std::size_t length) {
  return length > 3 && std::strncmp(name, "COM", 3) == 0;
}

}  // namespace qv::platform
