// SPDX-License-Identifier: MIT
// Events and waits. An event is a flag with an eventfd beside it, so a wait can poll it together
// with the descriptor of an operation that is to signal it: a pending USB read is finished by
// whoever waits for it. The eventfd is touched only when a thread has to sleep.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

constexpr std::uint32_t kMostWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS

// Caller holds the event's mutex.
void RaiseForSleepers(Event* event) {
  if (event->sleepers == 0 || event->fdRaised) return;
  eventfd_write(event->fd, 1);
  event->fdRaised = true;
}

void Lower(Event* event) {
  if (!event->fdRaised) return;
  eventfd_t value = 0;
  eventfd_read(event->fd, &value);
  event->fdRaised = false;
}

// Whether the event is signalled; an auto-reset event is taken in the same step, under its mutex,
// so of two waiters only one can take it. Caller holds the event's mutex.
bool TakeLocked(Event* event) {
  if (!event->signalled) return false;
  if (!event->manualReset) {
    event->signalled = false;
    Lower(event);
  }
  return true;
}

// Takes the event, or counts the caller among its sleepers, in one step.
bool TakeOrSleep(Event* event) {
  std::lock_guard lock(event->mutex);
  if (TakeLocked(event)) return true;
  ++event->sleepers;
  return false;
}

// Whether the event is signalled, or else the caller is counted among its sleepers.
bool SignalledOrSleep(Event* event) {
  std::lock_guard lock(event->mutex);
  if (event->signalled) return true;
  ++event->sleepers;
  return false;
}

void Wake(Event* event) {
  std::lock_guard lock(event->mutex);
  --event->sleepers;
}

bool Take(Event* event) {
  std::lock_guard lock(event->mutex);
  return TakeLocked(event);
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
  created->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (created->fd < 0) {
    const Error error = ErrorFromErrno(errno);
    delete created;
    return error;
  }
  created->manualReset = manualReset;
  created->signalled = initialState;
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
  std::lock_guard lock(event->mutex);
  event->signalled = true;
  RaiseForSleepers(event);
  return 0;
}

Error ResetEvent(Event* event) {
  if (event == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  Lower(event);
  return 0;
}

void PollWithEvent(pollfd& polled, Event* event, int timeoutMs) {
  polled.revents = 0;
  if (SignalledOrSleep(event)) return;
  pollfd both[2] = {polled, {event->fd, POLLIN, 0}};
  poll(both, 2, timeoutMs);
  Wake(event);
  polled.revents = both[0].revents;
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
  for (std::uint32_t i = 0; i < count; ++i) {
    if (Take(events[i])) return kWaitObject0 + i;
  }
  const std::uint64_t deadline = MonotonicMilliseconds() + milliseconds;
  // Fixed arrays: a wait inside an exchange allocates nothing.
  pollfd polled[2 * kMostWaitObjects];
  Attachment attached[kMostWaitObjects];
  nfds_t attachedAt[kMostWaitObjects];
  for (;;) {
    const int timeout = Remaining(milliseconds, deadline);
    if (timeout == 0) return kWaitTimeout;

    // Each event is taken or slept on in one step, so a set after this pass raises its eventfd.
    std::uint32_t sleeping = 0;
    for (; sleeping < count; ++sleeping) {
      if (TakeOrSleep(events[sleeping])) break;
    }
    if (sleeping < count) {
      for (std::uint32_t i = 0; i < sleeping; ++i) Wake(events[i]);
      return kWaitObject0 + sleeping;
    }
    nfds_t polledCount = 0;
    std::size_t attachedCount = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      polled[polledCount++] = {events[i]->fd, POLLIN, 0};
      const Attachment pending = AttachmentOf(events[i]);
      if (pending.overlapped != nullptr && pending.fd >= 0) {
        attachedAt[attachedCount] = polledCount;
        attached[attachedCount++] = pending;
        polled[polledCount++] = {pending.fd, pending.events, 0};
      }
    }
    const int ready = poll(polled, polledCount, timeout);
    for (std::uint32_t i = 0; i < count; ++i) Wake(events[i]);
    if (ready < 0 && errno != EINTR) return kWaitFailed;
    // Operations whose descriptor is ready are finished now; that signals their events, which
    // this round takes in index order.
    for (std::size_t i = 0; i < attachedCount; ++i) {
      if (polled[attachedAt[i]].revents != 0) CompleteIfReady(attached[i]);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (Take(events[i])) return kWaitObject0 + i;
    }
  }
}

}  // namespace qv::platform
