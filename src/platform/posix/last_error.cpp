// SPDX-License-Identifier: MIT
// The calling thread's last-error code, and its two exports for applications on POSIX.
#include "platform/platform.h"
#include "qvlib.h"

namespace qv::platform {
namespace {

thread_local std::uint32_t lastError = 0;

}  // namespace

std::uint32_t GetLastError() {
  return lastError;
}

void SetLastError(std::uint32_t code) {
  lastError = code;
}

}  // namespace qv::platform

extern "C" {

QVLIB_EXPORT uint32_t QVLIB_GetLastError(void) {
  return qv::platform::GetLastError();
}

QVLIB_EXPORT void QVLIB_SetLastError(uint32_t code) {
  qv::platform::SetLastError(code);
}
}
