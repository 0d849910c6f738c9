#include "event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qvemu {

EventLoop::EventLoop() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
}

EventLoop::~EventLoop() {
  close(wakeFd_);
}

void EventLoop::watch(int fd, short events, FdHandler handler) {
  watches_[fd] = Watch{events, std::move(handler)};
}

void EventLoop::setEvents(int fd, short events) {
  if (auto it = watches_.find(fd); it != watches_.end()) it->second.events = events;
}

void EventLoop::unwatch(int fd) {
  watches_.erase(fd);
}

EventLoop::TimerId EventLoop::at(Clock::time_point when, std::function<void()> action) {
  timers_[nextTimer_] = Timer{when, std::move(action)};
  return nextTimer_++;
}

EventLoop::TimerId EventLoop::after(std::chrono::milliseconds delay, std::function<void()> action) {
  return at(Clock::now() + delay, std::move(action));
}

void EventLoop::cancel(TimerId id) {
  timers_.erase(id);
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof one);
}

void EventLoop::runOnce(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds maxWait) {
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  for (const auto& [fd, w] : watches_) fds.push_back({fd, w.events, 0});
  auto wait = maxWait;
  for (const auto& [id, timer] : timers_) {
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(timer.when - Clock::now());
    wait = std::clamp(due, std::chrono::milliseconds(0), wait);
  }

  lock.unlock();
  const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  lock.lock();

  if (ready > 0) {
    if (fds[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] const auto got = read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // A handler may have closed or replaced this fd's watch in the meantime.
      auto it = watches_.find(fds[i].fd);
      if (it == watches_.end()) continue;
      FdHandler handler = it->second.handler;
      handler(fds[i].revents);
    }
  }
  runDueTimers();
}

void EventLoop::runDueTimers() {
  const auto now = Clock::now();
  std::vector<TimerId> due;
  for (const auto& [id, timer] : timers_)
    if (timer.when <= now) due.push_back(id);
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    auto action = std::move(it->second.action);
    timers_.erase(it);
    action();
  }
}

}  // namespace qvemu
