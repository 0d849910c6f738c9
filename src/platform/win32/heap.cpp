// SPDX-License-Identifier: MIT
#include "platform/win32/native.h"

namespace qv::platform {

// The process heap: a block handed to the caller stays valid whatever the caller's runtime is.
void* HeapAlloc(std::size_t size) {
  return ::HeapAlloc(::GetProcessHeap(), 0, size);
}

void HeapFree(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

}  // namespace qv::platform
