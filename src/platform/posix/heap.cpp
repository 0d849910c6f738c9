// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "platform/platform.h"

namespace qv::platform {

// A zero-byte request still yields a block of its own, as HeapAlloc gives one.
void* HeapAlloc(std::size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(void* block) {
  std::free(block);
}

}  // namespace qv::platform
