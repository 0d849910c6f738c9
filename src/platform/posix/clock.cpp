// SPDX-License-Identifier: MIT
#include <errno.h>
#include <time.h>

#include "platform/posix/objects.h"

namespace qv::platform {

std::uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// timeGetTime counts milliseconds from an arbitrary start and wraps at 2^32, as this does.
std::uint32_t TimeGetTime() {
  return static_cast<std::uint32_t>(MonotonicMilliseconds());
}

void Sleep(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal ends nanosleep early with the time still left, which is then slept on.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace qv::platform
