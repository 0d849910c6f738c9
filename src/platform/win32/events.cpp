// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

namespace qv::platform {

Error CreateEventA(bool manualReset, bool initialState, Event** event) {
  HANDLE handle = ::CreateEventA(nullptr, manualReset, initialState, nullptr);
  if (handle == nullptr) {
    const Error error = ::GetLastError();
    *event = nullptr;
    return error;
  }
  *event = static_cast<Event*>(handle);
  return kErrorSuccess;
}

void CloseEvent(Event* event) {
  if (event != nullptr) ::CloseHandle(HandleOf(event));
}

Error SetEvent(Event* event) {
  return ResultOf(::SetEvent(HandleOf(event)));
}

Error ResetEvent(Event* event) {
  return ResultOf(::ResetEvent(HandleOf(event)));
}

std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(HandleOf(event), milliseconds);
}

std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events,
                                     std::uint32_t milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (std::uint32_t i = 0; i < count; ++i) handles[i] = HandleOf(events[i]);
  return ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

}  // namespace qv::platform
