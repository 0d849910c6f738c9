#include "platform/win32/native.h"

// After windows.h, which it needs.
#include <mmsystem.h>

namespace qv::platform {

std::uint32_t TimeGetTime() {
  return ::timeGetTime();
}

}  // namespace qv::platform
