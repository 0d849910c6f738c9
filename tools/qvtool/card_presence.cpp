// SPDX-License-Identifier: MIT
#include "card_presence.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qvtool {
namespace {

// Hands card-presence notifications from the thread that calls the callback to the one that waits
// for them. One mutex guards the entries; they are appended at the back and taken from the front,
// so they come out in arrival order.
struct Queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<CardPresence> entries;
};

// The callback carries no context of ours, so the queue is the process's one.
Queue& TheQueue() {
  static Queue queue;
  return queue;
}

}  // namespace

void QVAPI QueueCardPresence(void* reader, std::uint32_t value) {
  Queue& queue = TheQueue();
  {
    std::lock_guard lock(queue.mutex);
    queue.entries.push_back({reader, value, std::chrono::steady_clock::now()});
  }
  queue.arrived.notify_one();
}

std::optional<CardPresence> NextCardPresence(std::chrono::steady_clock::time_point deadline) {
  Queue& queue = TheQueue();
  std::unique_lock lock(queue.mutex);
  // The predicate is tested before any sleep, so an entry already queued is returned even when the
  // deadline has passed.
  if (!queue.arrived.wait_until(lock, deadline, [&] { return !queue.entries.empty(); })) {
    return std::nullopt;
  }
  CardPresence next = queue.entries.front();
  queue.entries.pop_front();
  return next;
}

void ClearCardPresence() {
  Queue& queue = TheQueue();
  std::lock_guard lock(queue.mutex);
  queue.entries.clear();
}

}  // namespace qvtool
