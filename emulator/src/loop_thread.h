// SPDX-License-Identifier: MIT
// An event loop on a thread of its own, with the mutex that guards everything its handlers
// touch: the loop holds it while it runs them, and another thread takes it to change that state
// (and wakes the loop when it set a timer).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "event_loop.h"

namespace qvemu {

class LoopThread {
 public:
  LoopThread() = default;
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return loop_; }
  std::mutex& mutex() { return mutex_; }

  void start();
  // Wakes the loop and waits for its thread to end; the caller must not hold mutex().
  void stop();

 private:
  void run();

  std::mutex mutex_;
  EventLoop loop_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace qvemu
