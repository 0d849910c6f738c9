// SPDX-License-Identifier: MIT
// A lock handed over in the order of arrival. A plain mutex lets the thread that has just released
// it take it again at once, so a thread looping calls on a reader (APDUs back to back, a polling
// GetReaderInfo) can keep a call on another thread waiting for ever. Here a thread that asks again
// queues behind those already waiting: a waiter waits at most for the holders ahead of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class TurnLock {
 public:
  TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turnChanged_.wait(guard, [&] { return nowServing_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++nowServing_;
    }
    // Every waiter looks whether the turn is its own: there are only ever a few per reader.
    turnChanged_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::uint64_t nextTicket_ = 0;  // the ticket of the next thread to ask
  std::uint64_t nowServing_ = 0;  // the ticket whose turn it is
};

}  // namespace qv
