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

}  // namespace qv::platform
