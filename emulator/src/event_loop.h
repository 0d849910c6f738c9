// SPDX-License-Identifier: MIT
// An epoll-based event loop with timers, run on one thread. The caller's mutex guards every
// handler: the loop holds it while it dispatches and releases it while it waits, so other
// threads may change the served state under the same mutex and then call wake().
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qvemu {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using FdHandler = std::function<void(short revents)>;  // POLLIN, POLLOUT, POLLHUP, POLLERR
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void watch(int fd, short events, FdHandler handler);  // replaces an earlier watch of fd
  void setEvents(int fd, short events);
  void unwatch(int fd);

  // Ids grow from 1 and are never reused; cancelling an unknown or fired id does nothing.
  TimerId at(Clock::time_point when, std::function<void()> action);
  TimerId after(std::chrono::milliseconds delay, std::function<void()> action);
  void cancel(TimerId id);

  // Waits for one round of events and timers, at most maxWait unless it is kNoLimit, then runs
  // their handlers.
  // `lock` holds the caller's mutex on entry and on return.
  void runOnce(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds maxWait);
  // A wait that only an event, a timer or wake() ends. It arms no kernel timer, which a wait
  // with a time-out does on every round.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
  // Interrupts a wait from another thread (or a signal handler).
  void wake();

  // When the last wait ended, for a handler that dates what it reads (a throttled line counts a
  // request's wire time from when it came): taken before the mutex and the handler's own read,
  // so neither makes the reply late. Stamped only while stampWakes(true) is set, since a clock
  // read in every round costs the loops that need none.
  void stampWakes(bool on) { stampWakes_ = on; }
  Clock::time_point wokeAt() const { return wokeAt_; }

 private:
  // Indexed by descriptor. The generation, carried in the kernel's event, tells a ready event
  // of an earlier watch of the same number from one of the current watch.
  struct Watch {
    bool active = false;
    short events = 0;
    std::uint32_t generation = 0;
    FdHandler handler;
  };
  struct Timer {
    Clock::time_point when;
    TimerId id;
    std::function<void()> action;
  };

  // How long the next wait may last; nullopt for no limit.
  std::optional<std::chrono::nanoseconds> timeUntilWake(std::chrono::milliseconds maxWait) const;
  int waitForEvents(std::optional<std::chrono::nanoseconds> timeout);
  void dispatch(const epoll_event& event);
  void runDueTimers();
  void insertTimer(Timer timer);

  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool slackSet_ = false;
  bool nanosecondWait_ = true;  // cleared when the kernel lacks epoll_pwait2
  bool stampWakes_ = false;
  Clock::time_point wokeAt_{};
  std::vector<Watch> watches_;
  std::array<epoll_event, 16> ready_{};
  // Latest deadline first, so the next timer is at the back. Few timers live at once (a pump
  // and a frame timer per transport, a card hold or two), and the vector keeps its storage:
  // arming and cancelling allocate nothing once it has grown.
  std::vector<Timer> timers_;
  std::vector<Timer> due_;  // the timers of the round being run; a fired or cancelled one has no id
  TimerId nextTimer_ = 1;
};

}  // namespace qvemu
