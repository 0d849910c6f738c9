// SPDX-License-Identifier: MIT
#include "loop_thread.h"

namespace qvemu {

LoopThread::~LoopThread() {
  stop();
}

void LoopThread::start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void LoopThread::stop() {
  if (!running_.exchange(false)) return;
  loop_.wake();
  thread_.join();
}

void LoopThread::run() {
  std::unique_lock lock(mutex_);
  // stop() wakes the loop, so the wait needs no time-out of its own.
  while (running_) loop_.runOnce(lock, EventLoop::kNoLimit);
}

}  // namespace qvemu
