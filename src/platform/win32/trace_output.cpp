// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

namespace qv::platform {

struct TraceOutput {
  HANDLE handle;
  bool owned;
};

std::uint32_t GetEnvironmentVariableA(const char* name, char* value, std::uint32_t size) {
  return ::GetEnvironmentVariableA(name, value, size);
}

Error OpenTraceOutput(const char* path, TraceOutput** output) {
  *output = nullptr;
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (path != nullptr) {
    // Append access alone: every write lands at the end of the file, whoever else writes to it.
    handle = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  }
  *output = new (std::nothrow) TraceOutput{handle, path != nullptr};
  if (*output != nullptr) return 0;
  if (path != nullptr) ::CloseHandle(handle);
  return kErrorNotEnoughMemory;
}

void WriteTraceOutput(TraceOutput* output, const char* text, std::uint32_t size) {
  // A process without standard error has no handle there: its lines go nowhere.
  if (output->handle == nullptr || output->handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(output->handle, text, size, &written, nullptr);
}

void CloseTraceOutput(TraceOutput* output) {
  if (output == nullptr) return;
  if (output->owned) ::CloseHandle(output->handle);
  delete output;
}

void GetLocalTime(TimeOfDay* time) {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  time->hour = now.wHour;
  time->minute = now.wMinute;
  time->second = now.wSecond;
  time->milliseconds = now.wMilliseconds;
}

std::uint64_t GetSystemTimePreciseAsFileTime() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace qv::platform
