// A poll-based event loop with timers, run on one thread. The caller's mutex guards every
// handler: the loop holds it while it dispatches and releases it while it waits, so other
// threads may change the served state under the same mutex and then call wake().
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace qvemu {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using FdHandler = std::function<void(short revents)>;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void watch(int fd, short events, FdHandler handler);  // replaces an earlier watch of fd
  void setEvents(int fd, short events);
  void unwatch(int fd);

  TimerId at(Clock::time_point when, std::function<void()> action);
  TimerId after(std::chrono::milliseconds delay, std::function<void()> action);
  void cancel(TimerId id);

  // Waits at most maxWait for one round of events and timers, then runs their handlers.
  // `lock` holds the caller's mutex on entry and on return.
  void runOnce(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds maxWait);
  // Interrupts a wait from another thread (or a signal handler).
  void wake();

 private:
  struct Watch {
    short events;
    FdHandler handler;
  };
  struct Timer {
    Clock::time_point when;
    std::function<void()> action;
  };

  void runDueTimers();

  int wakeFd_ = -1;
  bool slackSet_ = false;
  std::vector<pollfd> polled_;  // reused by every round
  std::vector<TimerId> due_;
  std::map<int, Watch> watches_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
};

}  // namespace qvemu
