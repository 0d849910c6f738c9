// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

namespace qv::platform {

std::uint32_t GetLastError() {
  return ::GetLastError();
}

void SetLastError(std::uint32_t code) {
  ::SetLastError(code);
}

}  // namespace qv::platform
