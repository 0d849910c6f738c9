// SPDX-License-Identifier: MIT
#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace qvemu {

namespace {

using std::chrono::nanoseconds;

// The poll bits the handlers speak are the epoll bits the kernel reports.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP && POLLPRI == EPOLLPRI);

// A long sleep drifts into deeper idle and wakes late, the later the longer it lasts (here 2 ms
// woke about 30 us late, 44 ms about 70 us); one of 150 us wakes within about 10 us. So a
// timer is approached in steps: while it is further off than kFinalWait, each wait covers three
// quarters of what lies beyond kFinalWait, short enough to wake before the timer; then one short
// sleep to kSpinWindow before it, and the rest is waited awake, since even a short sleep would
// wake later than that.
constexpr nanoseconds kFinalWait = std::chrono::microseconds(150);
constexpr nanoseconds kSpinWindow = std::chrono::microseconds(25);

// The data of the wake-up descriptor's event; a watch's data is its generation and descriptor,
// and no descriptor is all ones.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

// The last stretch before a timer, waited awake. Events that come meanwhile wait for the round
// that follows, at most kSpinWindow.
void spinUntil(EventLoop::Clock::time_point when) {
  while (EventLoop::Clock::now() < when) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

std::uint32_t epollEvents(short events) {
  return static_cast<unsigned short>(events);
}

std::uint64_t watchToken(int fd, std::uint32_t generation) {
  return std::uint64_t{generation} << 32 | static_cast<std::uint32_t>(fd);
}

int controlEpoll(int epollFd, int op, int fd, std::uint32_t events, std::uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return epoll_ctl(epollFd, op, fd, &event);
}

}  // namespace

EventLoop::EventLoop()
    : epollFd_(epoll_create1(EPOLL_CLOEXEC)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (epollFd_ < 0 || wakeFd_ < 0 ||
      controlEpoll(epollFd_, EPOLL_CTL_ADD, wakeFd_, EPOLLIN, kWakeToken) != 0) {
    const std::string reason = std::strerror(errno);
    if (epollFd_ >= 0) close(epollFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    throw std::runtime_error("cannot create the event loop: " + reason);
  }
}

EventLoop::~EventLoop() {
  close(wakeFd_);
  close(epollFd_);
}

void EventLoop::watch(int fd, short events, FdHandler handler) {
  if (fd < 0) throw std::invalid_argument("cannot watch a negative descriptor");
  if (static_cast<std::size_t>(fd) >= watches_.size())
    watches_.resize(static_cast<std::size_t>(fd) + 1);
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  // A new generation even for a replacement: the old handler's ready events are dropped, and
  // the level-triggered descriptor reports them again to the new one in the next round.
  ++w.generation;
  const std::uint64_t token = watchToken(fd, w.generation);
  int op = w.active ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int result = controlEpoll(epollFd_, op, fd, epollEvents(events), token);
  // A descriptor closed while still watched has left the kernel's set, and a new one under its
  // number must be added, not changed; the other way round is taken the same way.
  if (result != 0 && (errno == ENOENT || errno == EEXIST)) {
    op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    result = controlEpoll(epollFd_, op, fd, epollEvents(events), token);
  }
  if (result != 0) {
    const std::string reason = std::strerror(errno);
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    w = Watch{false, 0, w.generation, nullptr};
    throw std::runtime_error("cannot watch descriptor " + std::to_string(fd) + ": " + reason);
  }
  w.active = true;
  w.events = events;
  w.handler = std::move(handler);
}

void EventLoop::setEvents(int fd, short events) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  if (!w.active || w.events == events) return;
  w.events = events;
  controlEpoll(epollFd_, EPOLL_CTL_MOD, fd, epollEvents(events), watchToken(fd, w.generation));
}

void EventLoop::unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) return;
  Watch& w = watches_[static_cast<std::size_t>(fd)];
  if (!w.active) return;
  w.active = false;
  w.handler = nullptr;
  // Fails harmlessly when the descriptor is already closed: the kernel dropped it then.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::at(Clock::time_point when, std::function<void()> action) {
  const TimerId id = nextTimer_++;
  insertTimer(Timer{when, id, std::move(action)});
  return id;
}

EventLoop::TimerId EventLoop::after(std::chrono::milliseconds delay, std::function<void()> action) {
  return at(Clock::now() + delay, std::move(action));
}

// Behind every timer with a later deadline and before those with the same one: equal deadlines
// fire in the order they were set.
void EventLoop::insertTimer(Timer timer) {
  const auto place =
      std::lower_bound(timers_.begin(), timers_.end(), timer.when,
                       [](const Timer& t, Clock::time_point when) { return t.when > when; });
  timers_.insert(place, std::move(timer));
}

void EventLoop::cancel(TimerId id) {
  if (id == 0) return;
  const auto matches = [id](const Timer& t) { return t.id == id; };
  if (auto it = std::find_if(timers_.begin(), timers_.end(), matches); it != timers_.end()) {
    timers_.erase(it);
    return;
  }
  // Due in the round being run, and not yet fired.
  if (auto it = std::find_if(due_.begin(), due_.end(), matches); it != due_.end()) {
    it->id = 0;
    it->action = nullptr;
  }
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
  const std::optional<nanoseconds> timeout = timeUntilWake(maxWait);
  // Read under the lock: other threads may set and cancel timers while the loop waits.
  const bool spin = timeout == nanoseconds(0) && !timers_.empty() &&
                    timers_.back().when - Clock::now() <= kSpinWindow;
  const Clock::time_point spinTo = spin ? timers_.back().when : Clock::time_point{};
  lock.unlock();
  if (spin) spinUntil(spinTo);
  const int count = waitForEvents(timeout);
  if (stampWakes_) wokeAt_ = Clock::now();
  lock.lock();
  for (int i = 0; i < count; ++i) dispatch(ready_[static_cast<std::size_t>(i)]);
  runDueTimers();
}

std::optional<nanoseconds> EventLoop::timeUntilWake(std::chrono::milliseconds maxWait) const {
  const bool limited = maxWait != kNoLimit;
  if (timers_.empty()) return limited ? std::optional<nanoseconds>(maxWait) : std::nullopt;
  const nanoseconds longest = limited ? nanoseconds(maxWait) : nanoseconds::max();
  const nanoseconds untilTimer =
      std::clamp(nanoseconds(timers_.back().when - Clock::now()), nanoseconds(0), longest);
  if (untilTimer == longest) return longest;
  if (untilTimer <= kSpinWindow) return nanoseconds(0);  // waited awake: see runOnce
  if (untilTimer <= kFinalWait) return untilTimer - kSpinWindow;
  const nanoseconds beyond = untilTimer - kFinalWait;
  return beyond <= kFinalWait ? beyond : beyond * 3 / 4;
}

int EventLoop::waitForEvents(std::optional<nanoseconds> timeout) {
  int count = -1;
  if (nanosecondWait_) {
    timespec span{};
    if (timeout) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
      span = {static_cast<time_t>(seconds.count()),
              static_cast<long>((*timeout - seconds).count())};
    }
    count = epoll_pwait2(epollFd_, ready_.data(), static_cast<int>(ready_.size()),
                         timeout ? &span : nullptr, nullptr);
    // A seccomp filter that does not know the call may answer EPERM instead of ENOSYS.
    if (count < 0 && (errno == ENOSYS || errno == EPERM)) nanosecondWait_ = false;
  }
  if (!nanosecondWait_) {
    // Kernels before 5.11 wait in whole milliseconds: rounded up, so a timer is never early,
    // but it may be up to a millisecond late there.
    const auto ms = timeout ? std::chrono::ceil<std::chrono::milliseconds>(*timeout).count() : -1;
    count = epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()),
                       static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX)));
  }
  return std::max(count, 0);  // an interrupted wait is an empty round
}

void EventLoop::dispatch(const epoll_event& event) {
  if (event.data.u64 == kWakeToken) {
    std::uint64_t count;
    [[maybe_unused]] const auto got = read(wakeFd_, &count, sizeof count);
    return;
  }
  const auto fd = static_cast<std::size_t>(event.data.u64 & 0xFFFFFFFFu);
  const auto generation = static_cast<std::uint32_t>(event.data.u64 >> 32);
  // An earlier handler of this round may have unwatched this descriptor, or closed it and
  // watched a new one under the same number.
  if (fd >= watches_.size()) return;
  const Watch& w = watches_[fd];
  if (!w.active || w.generation != generation) return;
  const auto revents = static_cast<short>(
      event.events & epollEvents(static_cast<short>(w.events | POLLERR | POLLHUP)));
  if (revents == 0) return;
  // A copy: the handler may replace or remove its own watch.
  FdHandler handler = w.handler;
  handler(revents);
}

void EventLoop::runDueTimers() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  due_.clear();
  while (!timers_.empty() && timers_.back().when <= now) {
    due_.push_back(std::move(timers_.back()));
    timers_.pop_back();
  }
  // Timers an action sets go to timers_ and wait for the next round; one it cancels is found
  // here and skipped.
  for (Timer& timer : due_) {
    if (timer.id == 0) continue;
    auto action = std::move(timer.action);
    timer.id = 0;
    action();
  }
  due_.clear();
}

}  // namespace qvemu
