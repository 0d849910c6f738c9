// SPDX-License-Identifier: MIT
// The DLL's entry point: the process attach and detach of the library frame.
#include <windows.h>

#include "frame/library_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The library keeps nothing per thread, so thread notifications are not wanted.
      ::DisableThreadLibraryCalls(module);
      qv::OnProcessAttach();
      break;
    case DLL_PROCESS_DETACH:
      qv::OnProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
