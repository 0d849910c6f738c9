// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/objects.h"

namespace qv::platform {

struct TraceOutput {
  int fd;
  bool owned;
};

std::uint32_t GetEnvironmentVariableA(const char* name, char* value, std::uint32_t size) {
  const char* found = getenv(name);
  if (found == nullptr) return 0;
  const std::size_t length = strlen(found);
  if (length + 1 > size) return static_cast<std::uint32_t>(length + 1);
  memcpy(value, found, length + 1);
  return static_cast<std::uint32_t>(length);
}

Error OpenTraceOutput(const char* path, TraceOutput** output) {
  *output = nullptr;
  int fd = STDERR_FILENO;
  if (path != nullptr) {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ErrorFromErrno(errno);
  }
  *output = new (std::nothrow) TraceOutput{fd, path != nullptr};
  if (*output != nullptr) return 0;
  if (path != nullptr) close(fd);
  return kErrorNotEnoughMemory;
}

void WriteTraceOutput(TraceOutput* output, const char* text, std::uint32_t size) {
  // O_APPEND puts the whole write at the end in one step; a signal may interrupt it before any
  // byte went out, and then it is made again.
  while (write(output->fd, text, size) < 0 && errno == EINTR) {
  }
}

void CloseTraceOutput(TraceOutput* output) {
  if (output == nullptr) return;
  if (output->owned) close(output->fd);
  delete output;
}

void GetLocalTime(TimeOfDay* time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  time->hour = static_cast<std::uint16_t>(local.tm_hour);
  time->minute = static_cast<std::uint16_t>(local.tm_min);
  time->second = static_cast<std::uint16_t>(local.tm_sec);
  time->milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
}

std::uint64_t GetSystemTimePreciseAsFileTime() {
  // 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpoch + static_cast<std::uint64_t>(now.tv_sec) * 10000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

}  // namespace qv::platform
