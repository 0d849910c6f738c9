// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

namespace qv::platform {
namespace {

// What the new thread runs: the boundary's start function with its parameter.
struct ThreadLaunch {
  ThreadStart start;
  void* parameter;
  HMODULE library;  // a reference to this DLL, held while the thread runs its code
};

DWORD WINAPI RunThread(LPVOID argument) {
  const ThreadLaunch launch = *static_cast<ThreadLaunch*>(argument);
  delete static_cast<ThreadLaunch*>(argument);
  launch.start(launch.parameter);
  // The thread's reference keeps the DLL loaded even after the application's FreeLibrary; it is
  // released in the same step as the thread ends, so no code of the DLL runs after it.
  ::FreeLibraryAndExitThread(launch.library, 0);
}

}  // namespace

Error CreateThread(ThreadStart start, void* parameter, Thread** thread) {
  *thread = nullptr;
  HMODULE library = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&RunThread), &library)) {
    return ::GetLastError();
  }
  auto* launch = new (std::nothrow) ThreadLaunch{start, parameter, library};
  if (launch == nullptr) {
    ::FreeLibrary(library);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  HANDLE handle = ::CreateThread(nullptr, 0, RunThread, launch, 0, nullptr);
  if (handle == nullptr) {
    const Error error = ::GetLastError();
    delete launch;
    ::FreeLibrary(library);
    return error;
  }
  *thread = static_cast<Thread*>(handle);
  return kErrorSuccess;
}

std::uint32_t WaitForThread(Thread* thread, std::uint32_t milliseconds) {
  return ::WaitForSingleObject(HandleOf(thread), milliseconds);
}

void CloseThread(Thread* thread) {
  if (thread != nullptr) ::CloseHandle(HandleOf(thread));
}

}  // namespace qv::platform
