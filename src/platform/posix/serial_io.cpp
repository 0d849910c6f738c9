// SPDX-License-Identifier: MIT
// Reads and writes on a serial port, ended by its COMMTIMEOUTS as a Windows COM port ends them:
// a read of N bytes ends when N bytes came, when more than ReadIntervalTimeout passes between two
// bytes (counted from the first byte), or when ReadTotalTimeoutMultiplier x N +
// ReadTotalTimeoutConstant has passed; a write ends when its total time-out has passed. An
// operation ended by a time-out completes short, with success.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;

// What ends a read or write, as deadlines on the monotonic clock.
struct Limits {
  std::optional<std::uint64_t> totalDeadline;
  std::optional<std::uint32_t> interval;
  bool returnWhenAny = false;  // end as soon as one byte is there
};

CommTimeouts TimeoutsOf(Device* device) {
  std::lock_guard lock(device->mutex);
  return device->timeouts;
}

// Whether a read should try before it waits: not right after a purge emptied the input.
bool TakeTryFirst(Device* device) {
  std::lock_guard lock(device->mutex);
  return !std::exchange(device->inputEmpty, false) || device->inputAt != device->inputEnd;
}

std::optional<std::uint64_t> TotalDeadline(std::uint32_t multiplier, std::uint32_t constant,
                                           std::uint32_t size, std::uint64_t start) {
  // Both zero: the total time-out is not used.
  if (multiplier == 0 && constant == 0) return std::nullopt;
  return start + static_cast<std::uint64_t>(multiplier) * size + constant;
}

Limits ReadLimits(const CommTimeouts& t, std::uint32_t size, std::uint64_t start) {
  Limits limits;
  if (t.readIntervalTimeout == kMaxDword && t.readTotalTimeoutMultiplier == 0 &&
      t.readTotalTimeoutConstant == 0) {
    // Return at once with whatever has been received.
    limits.totalDeadline = start;
    limits.returnWhenAny = true;
    return limits;
  }
  if (t.readIntervalTimeout == kMaxDword && t.readTotalTimeoutMultiplier == kMaxDword &&
      t.readTotalTimeoutConstant != 0 && t.readTotalTimeoutConstant != kMaxDword) {
    // Return as soon as any byte is there, or empty after the constant.
    limits.totalDeadline = start + t.readTotalTimeoutConstant;
    limits.returnWhenAny = true;
    return limits;
  }
  limits.totalDeadline =
      TotalDeadline(t.readTotalTimeoutMultiplier, t.readTotalTimeoutConstant, size, start);
  if (t.readIntervalTimeout != 0 && t.readIntervalTimeout != kMaxDword) {
    limits.interval = t.readIntervalTimeout;
  }
  return limits;
}

// The poll time-out until the next limit, -1 for none; 0 when a limit has passed.
int NextWait(const Limits& limits, std::uint32_t done, std::uint64_t lastByte) {
  std::uint64_t until = std::numeric_limits<std::uint64_t>::max();
  if (limits.totalDeadline) until = *limits.totalDeadline;
  if (limits.interval && done > 0) until = std::min(until, lastByte + *limits.interval);
  if (until == std::numeric_limits<std::uint64_t>::max()) return -1;
  const std::uint64_t now = MonotonicMilliseconds();
  if (now >= until) return 0;
  return static_cast<int>(std::min<std::uint64_t>(until - now, std::numeric_limits<int>::max()));
}

// Runs a read or write until `size` bytes, a limit, or a failure. A failure after some bytes
// ends the operation short; a failure before any byte is the operation's result.
// With `tryFirst` false the first step is the wait for the descriptor, not a transfer.
template <typename Transfer>
Error Run(int fd, short events, std::uint32_t size, const Limits& limits, bool tryFirst,
          std::uint32_t* count, Transfer transfer) {
  std::uint32_t done = 0;
  std::uint64_t lastByte = MonotonicMilliseconds();
  for (bool tried = tryFirst;; tried = true) {
    if (tried) {
      const ssize_t moved = transfer(done, size - done);
      if (moved > 0) {
        done += static_cast<std::uint32_t>(moved);
        lastByte = MonotonicMilliseconds();
        if (done == size) break;
      } else if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (done == 0) return ErrorFromErrno(errno);
        break;
      }
    }
    if (limits.returnWhenAny && done > 0) break;
    const int wait = NextWait(limits, done, lastByte);
    if (wait == 0 && tried) break;
    pollfd polled{fd, events, 0};
    if (poll(&polled, 1, wait) < 0 && errno != EINTR) return ErrorFromErrno(errno);
    if ((polled.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // The line is gone (the other end of a pseudo-terminal closed, an adapter unplugged). What
      // is still buffered is taken; then the operation ends with what it has, and one that has
      // nothing fails as a read of an unplugged port does.
      const ssize_t last = transfer(done, size - done);
      if (last > 0) {
        done += static_cast<std::uint32_t>(last);
        if (done < size) continue;
        break;
      }
      if (done > 0) break;
      return last < 0 && errno != EAGAIN ? ErrorFromErrno(errno) : kErrorIoDevice;
    }
  }
  *count = done;
  return 0;
}

// Moves up to `size` received bytes into `into`: from the receive queue when it holds any, else
// from one read of the line into the queue. Returns the count, or read's -1 with errno.
ssize_t TakeReceived(Device* device, unsigned char* into, std::uint32_t size) {
  std::lock_guard lock(device->mutex);
  if (device->inputAt == device->inputEnd) {
    const ssize_t got = read(device->fd, device->input.data(), device->input.size());
    if (got <= 0) return got;
    device->inputAt = 0;
    device->inputEnd = static_cast<std::size_t>(got);
  }
  const std::size_t taken = std::min<std::size_t>(size, device->inputEnd - device->inputAt);
  std::memcpy(into, device->input.data() + device->inputAt, taken);
  device->inputAt += taken;
  return static_cast<ssize_t>(taken);
}

}  // namespace

Error ReadSerial(Device* device, void* buffer, std::uint32_t size, std::uint32_t* count) {
  *count = 0;
  if (size == 0) return 0;
  const Limits limits = ReadLimits(TimeoutsOf(device), size, MonotonicMilliseconds());
  const bool tryFirst = TakeTryFirst(device);
  auto* bytes = static_cast<unsigned char*>(buffer);
  return Run(
      device->fd, POLLIN, size, limits, tryFirst, count,
      [&](std::uint32_t at, std::uint32_t left) { return TakeReceived(device, bytes + at, left); });
}

Error WriteSerial(Device* device, const void* buffer, std::uint32_t size, std::uint32_t* count) {
  *count = 0;
  if (size == 0) return 0;
  const CommTimeouts timeouts = TimeoutsOf(device);
  Limits limits;
  limits.totalDeadline =
      TotalDeadline(timeouts.writeTotalTimeoutMultiplier, timeouts.writeTotalTimeoutConstant, size,
                    MonotonicMilliseconds());
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return Run(
      device->fd, POLLOUT, size, limits, true, count,
      [&](std::uint32_t at, std::uint32_t left) { return write(device->fd, bytes + at, left); });
}

}  // namespace qv::platform
