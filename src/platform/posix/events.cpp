// Events and waits. An event is an eventfd, so a wait can poll it together with the descriptor of
// an operation that is to signal it: a pending USB read is finished by whoever waits for it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

constexpr std::uint32_t kMostWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS

// Whether the event is signalled; an auto-reset event is taken in the same step. Reading an
// eventfd empties its counter atomically, so of two waiters only one can take it.
bool Take(Event* event) {
  if (event->manualReset) {
    pollfd probe{event->fd, POLLIN, 0};
    return poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN) != 0;
  }
  eventfd_t value = 0;
  return eventfd_read(event->fd, &value) == 0;
}

// The time left of a wait, as poll takes it: -1 for none.
int Remaining(std::uint32_t milliseconds, std::uint64_t deadline) {
  if (milliseconds == kInfinite) return -1;
  const std::uint64_t now = MonotonicMilliseconds();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

}  // namespace

Error CreateEventA(bool manualReset, bool initialState, Event** event) {
  auto* created = new (std::nothrow) Event;
  if (created == nullptr) return kErrorNotEnoughMemory;
  created->fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (created->fd < 0) {
    const Error error = ErrorFromErrno(errno);
    delete created;
    return error;
  }
  created->manualReset = manualReset;
  *event = created;
  return 0;
}

void CloseEvent(Event* event) {
  if (event == nullptr) return;
  AbortAttached(event);
  close(event->fd);
  delete event;
}

Error SetEvent(Event* event) {
  if (event == nullptr) return kErrorInvalidHandle;
  return eventfd_write(event->fd, 1) == 0 ? 0 : ErrorFromErrno(errno);
}

Error ResetEvent(Event* event) {
  if (event == nullptr) return kErrorInvalidHandle;
  eventfd_t value = 0;
  eventfd_read(event->fd, &value);  // EAGAIN: it was not signalled, which is what is wanted
  return 0;
}

std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds) {
  return WaitForMultipleObjects(1, &event, milliseconds);
}

std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events,
                                     std::uint32_t milliseconds) {
  if (count == 0 || count > kMostWaitObjects || events == nullptr) return kWaitFailed;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) return kWaitFailed;
  }
  const std::uint64_t deadline = MonotonicMilliseconds() + milliseconds;
  // Fixed arrays: a wait inside an exchange allocates nothing.
  pollfd polled[2 * kMostWaitObjects];
  Attachment attached[kMostWaitObjects];
  for (;;) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (Take(events[i])) return kWaitObject0 + i;
    }
    const int timeout = Remaining(milliseconds, deadline);
    if (timeout == 0) return kWaitTimeout;

    nfds_t polledCount = 0;
    std::size_t attachedCount = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      polled[polledCount++] = {events[i]->fd, POLLIN, 0};
      const Attachment pending = AttachmentOf(events[i]);
      if (pending.overlapped != nullptr && pending.fd >= 0) {
        attached[attachedCount++] = pending;
        polled[polledCount++] = {pending.fd, pending.events, 0};
      }
    }
    if (poll(polled, polledCount, timeout) < 0 && errno != EINTR) return kWaitFailed;
    // Operations whose descriptor is ready are finished now; that signals their events, which the
    // next round takes in index order.
    for (std::size_t i = 0; i < attachedCount; ++i) CompleteIfReady(attached[i]);
  }
}

}  // namespace qv::platform
