// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

// After windows.h, which it needs.
#include <mmsystem.h>

namespace qv::platform {

std::uint32_t TimeGetTime() {
  return ::timeGetTime();
}

void Sleep(std::uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

}  // namespace qv::platform
