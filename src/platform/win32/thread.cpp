#include "platform/win32/native.h"

namespace qv::platform {
namespace {

// What the new thread runs: the boundary's start function with its parameter.
struct ThreadLaunch {
  ThreadStart start;
  void* parameter;
};

DWORD WINAPI RunThread(LPVOID argument) {
  const ThreadLaunch launch = *static_cast<ThreadLaunch*>(argument);
  delete static_cast<ThreadLaunch*>(argument);
  launch.start(launch.parameter);
  // Returning from the thread procedure ends the thread as ExitThread(0) would, after the
  // runtime has released what it keeps for the thread.
  return 0;
}

}  // namespace

Error CreateThread(ThreadStart start, void* parameter, Thread** thread) {
  *thread = nullptr;
  auto* launch = new (std::nothrow) ThreadLaunch{start, parameter};
  if (launch == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  HANDLE handle = ::CreateThread(nullptr, 0, RunThread, launch, 0, nullptr);
  if (handle == nullptr) {
    const Error error = ::GetLastError();
    delete launch;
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
