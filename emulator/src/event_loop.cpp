#include "event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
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
  if (!slackSet_) {
    // Timers keep the emulated wire's time to the microsecond, not to the default 50 us slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slackSet_ = true;
  }
  // The descriptor list is rebuilt in place: a round allocates nothing once it has grown.
  polled_.clear();
  polled_.push_back({wakeFd_, POLLIN, 0});
  for (const auto& [fd, w] : watches_) polled_.push_back({fd, w.events, 0});
  std::chrono::nanoseconds wait = maxWait;
  const auto now = Clock::now();
  for (const auto& [id, timer] : timers_) {
    wait =
        std::clamp(std::chrono::nanoseconds(timer.when - now), std::chrono::nanoseconds(0), wait);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((wait - seconds).count())};

  lock.unlock();
  const int ready = ppoll(polled_.data(), polled_.size(), &timeout, nullptr);
  lock.lock();

  if (ready > 0) {
    if (polled_[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] const auto got = read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < polled_.size(); ++i) {
      if (!polled_[i].revents) continue;
      // A handler may have closed or replaced this fd's watch in the meantime.
      auto it = watches_.find(polled_[i].fd);
      if (it == watches_.end()) continue;
      FdHandler handler = it->second.handler;
      handler(polled_[i].revents);
    }
  }
  runDueTimers();
}

void EventLoop::runDueTimers() {
  const auto now = Clock::now();
  due_.clear();
  for (const auto& [id, timer] : timers_)
    if (timer.when <= now) due_.push_back(id);
  for (TimerId id : due_) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    auto action = std::move(it->second.action);
    timers_.erase(it);
    action();
  }
}

}  // namespace qvemu
