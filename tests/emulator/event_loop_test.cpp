// SPDX-License-Identifier: MIT
#include "event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace qvemu {
namespace {

using namespace std::chrono_literals;

// Both ends of a socket pair, closed on the way out.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int near() const { return fds[0]; }
  int far() const { return fds[1]; }
  void send(char byte = 'x') const { ASSERT_EQ(write(far(), &byte, 1), 1); }
  void take() const {
    char byte;
    ASSERT_EQ(read(near(), &byte, 1), 1);
  }
};

class EventLoopTest : public ::testing::Test {
 protected:
  void round(std::chrono::milliseconds maxWait = 0ms) { loop.runOnce(lock, maxWait); }
  // Rounds until done() holds; a bounded number, so a loop that never delivers fails.
  template <typename Done>
  bool roundsUntil(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) round(5ms);
    return done();
  }

  std::mutex mutex;
  std::unique_lock<std::mutex> lock{mutex};
  EventLoop loop;
};

TEST_F(EventLoopTest, handlers_get_the_events_of_their_own_descriptor) {
  Pair quiet, ready;
  int quietCalls = 0;
  short got = 0;
  loop.watch(quiet.near(), POLLIN, [&](short) { ++quietCalls; });
  loop.watch(ready.near(), POLLIN, [&](short revents) { got = revents; });
  ready.send();
  ASSERT_TRUE(roundsUntil([&] { return got != 0; }));
  EXPECT_TRUE(got & POLLIN);
  EXPECT_EQ(quietCalls, 0);

  // A hang-up comes whether asked for or not.
  close(quiet.fds[1]);
  quiet.fds[1] = -1;
  short hangup = 0;
  loop.watch(quiet.near(), POLLIN, [&](short revents) { hangup = revents; });
  ASSERT_TRUE(roundsUntil([&] { return hangup != 0; }));
  EXPECT_TRUE(hangup & POLLHUP);
}

TEST_F(EventLoopTest, unwatched_descriptor_stops_getting_events) {
  Pair pair;
  int calls = 0;
  loop.watch(pair.near(), POLLIN, [&](short) { ++calls; });
  loop.unwatch(pair.near());
  pair.send();
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(calls, 0);
}

// Two descriptors ready in one round; whichever handler runs first takes the other's watch
// away. The other's handler must not run, nor may a new watch under the same number get the
// event that was meant for the old one.
TEST_F(EventLoopTest, handler_that_removes_another_watch_in_the_same_round_stops_its_events) {
  enum class Change { unwatch, closeAndReuseNumber };
  for (Change change : {Change::unwatch, Change::closeAndReuseNumber}) {
    SCOPED_TRACE(static_cast<int>(change));
    Pair a, b, spare;
    std::vector<int> ran;
    int replacementCalls = 0;
    auto takeAway = [&](Pair& other) {
      if (change == Change::unwatch) return loop.unwatch(other.near());
      // The number now names a fresh, empty socket.
      loop.unwatch(other.near());
      ASSERT_EQ(dup3(spare.near(), other.near(), O_CLOEXEC), other.near());
      loop.watch(other.near(), POLLIN, [&](short) { ++replacementCalls; });
    };
    loop.watch(a.near(), POLLIN, [&](short) {
      a.take();
      ran.push_back(0);
      if (ran.size() == 1) takeAway(b);
    });
    loop.watch(b.near(), POLLIN, [&](short) {
      b.take();
      ran.push_back(1);
      if (ran.size() == 1) takeAway(a);
    });
    a.send();
    b.send();
    ASSERT_TRUE(roundsUntil([&] { return !ran.empty(); }));
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(replacementCalls, 0);
    loop.unwatch(a.near());
    loop.unwatch(b.near());
  }
}

TEST_F(EventLoopTest, writability_is_delivered_only_while_asked_for) {
  Pair pair;
  int writable = 0;
  loop.watch(pair.near(), POLLIN, [&](short revents) {
    if (revents & POLLOUT) ++writable;
  });
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(writable, 0);

  loop.setEvents(pair.near(), POLLIN | POLLOUT);
  ASSERT_TRUE(roundsUntil([&] { return writable > 0; }));

  loop.setEvents(pair.near(), POLLIN);
  const int before = writable;
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(writable, before);
}

TEST_F(EventLoopTest, timers_fire_in_deadline_order_and_equal_deadlines_in_setting_order) {
  std::vector<int> fired;
  const auto now = EventLoop::Clock::now();
  // Some already due, some well in the future, set out of order.
  loop.at(now + 3ms, [&] { fired.push_back(5); });
  loop.at(now - 2ms, [&] { fired.push_back(1); });
  loop.at(now + 1ms, [&] { fired.push_back(3); });
  loop.at(now - 1ms, [&] { fired.push_back(2); });
  loop.at(now + 1ms, [&] { fired.push_back(4); });
  ASSERT_TRUE(roundsUntil([&] { return fired.size() == 5; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(EventLoopTest, cancelled_timers_do_not_fire) {
  std::vector<int> fired;
  const auto past = EventLoop::Clock::now() - 1ms;
  const auto cancelled = loop.after(1ms, [&] { fired.push_back(0); });
  EventLoop::TimerId victim = 0;
  loop.at(past - 1ms, [&] {
    fired.push_back(1);
    loop.cancel(victim);  // due in this same round
  });
  victim = loop.at(past, [&] { fired.push_back(2); });
  const auto plain = loop.at(past, [&] { fired.push_back(3); });
  loop.cancel(cancelled);
  round();
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));

  // Cancelling what fired, what was cancelled or what never was touches no live timer.
  const auto live = loop.at(EventLoop::Clock::now(), [&] { fired.push_back(4); });
  for (EventLoop::TimerId gone : {plain, victim, cancelled, EventLoop::TimerId{0}, live + 100})
    loop.cancel(gone);
  ASSERT_TRUE(roundsUntil([&] { return fired.size() == 3; }));
  EXPECT_EQ(fired.back(), 4);
}

TEST_F(EventLoopTest, timer_ids_are_never_reused) {
  std::vector<EventLoop::TimerId> ids;
  for (int i = 0; i < 50; ++i) {
    const auto id = loop.after(0ms, [] {});
    if (i % 2) loop.cancel(id);
    ids.push_back(id);
    round();
  }
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  EXPECT_NE(ids.front(), 0u);
}

TEST_F(EventLoopTest, timer_may_cancel_itself_and_set_another) {
  int fired = 0;
  EventLoop::TimerId id = 0;
  std::function<void()> again = [&] {
    loop.cancel(id);
    if (++fired < 3) id = loop.at(EventLoop::Clock::now(), again);
  };
  id = loop.at(EventLoop::Clock::now(), again);
  ASSERT_TRUE(roundsUntil([&] { return fired == 3; }));
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(fired, 3);
}

TEST_F(EventLoopTest, wake_ends_a_long_wait_so_work_set_by_another_thread_runs) {
  // A wake before the wait counts too: the wait returns at once.
  loop.wake();
  round(EventLoop::kNoLimit);

  bool ran = false;
  lock.unlock();
  std::promise<void> locked;
  auto loopThread = std::async(std::launch::async, [&] {
    std::unique_lock own(mutex);
    locked.set_value();
    loop.runOnce(own, EventLoop::kNoLimit);
  });
  locked.get_future().wait();
  {
    std::lock_guard guard(mutex);  // taken once the loop thread waits
    loop.at(EventLoop::Clock::now(), [&] { ran = true; });
    loop.wake();
  }
  // Only a guard against hanging the suite: the wait itself has no limit.
  ASSERT_EQ(loopThread.wait_for(60s), std::future_status::ready);
  lock.lock();
  EXPECT_TRUE(ran);
}

TEST_F(EventLoopTest, wait_without_limit_still_ends_for_a_timer) {
  bool fired = false;
  loop.at(EventLoop::Clock::now() + 1ms, [&] { fired = true; });
  lock.unlock();
  auto loopThread = std::async(std::launch::async, [&] {
    std::unique_lock own(mutex);
    while (!fired) loop.runOnce(own, EventLoop::kNoLimit);
  });
  ASSERT_EQ(loopThread.wait_for(60s), std::future_status::ready);
  lock.lock();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace qvemu
