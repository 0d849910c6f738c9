// SPDX-License-Identifier: MIT
// Events, waits and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qv::platform {
namespace {

// Checks events, single and multiple waits, threads and the per-thread last error, with real
// threads and short time-outs. An Events object creates its events in the order of the given
// pairs, so a test finds them by index in `all`, and closes them when it goes out of scope. A
// thread that waits on one must therefore be joined, or waited for, before that scope ends. Waits
// with time 0 read the state of an event without blocking, and on an auto-reset event a successful
// one also takes the signal.
struct Events {
  explicit Events(std::initializer_list<std::pair<bool, bool>> kinds) {
    for (auto [manualReset, initialState] : kinds) {
      Event* event = nullptr;
      EXPECT_EQ(CreateEventA(manualReset, initialState, &event), 0u);
      all.push_back(event);
    }
  }
  ~Events() {
    for (Event* event : all) CloseEvent(event);
  }
  std::vector<Event*> all;
};

// Each pair is manualReset, then initialState, as the Events constructor unpacks it.
constexpr std::pair<bool, bool> kManualSet{true, true};
constexpr std::pair<bool, bool> kManualClear{true, false};
constexpr std::pair<bool, bool> kAutoSet{false, true};
constexpr std::pair<bool, bool> kAutoClear{false, false};

TEST(EventTest, manual_reset_stays_signalled_until_reset_and_auto_reset_is_taken_by_the_wait) {
  Events events{kManualSet, kAutoSet};
  Event* manual = events.all[0];
  Event* automatic = events.all[1];
  EXPECT_EQ(WaitForSingleObject(manual, 0), kWaitObject0);
  // The second wait succeeds as well, because a wait leaves a manual-reset event signalled.
  EXPECT_EQ(WaitForSingleObject(manual, 0), kWaitObject0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), kWaitTimeout);

  EXPECT_EQ(WaitForSingleObject(automatic, 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), kWaitTimeout);
  SetEvent(automatic);
  SetEvent(automatic);  // setting a signalled event leaves it signalled once
  EXPECT_EQ(WaitForSingleObject(automatic, 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), kWaitTimeout);
}

TEST(EventTest, auto_reset_event_lets_exactly_one_of_two_waiters_pass) {
  for (int round = 0; round < 10; ++round) {
    Events events{kAutoClear};
    std::atomic<int> passed{0};
    auto waiter = [&] {
      if (WaitForSingleObject(events.all[0], 100) == kWaitObject0) ++passed;
    };
    std::thread first(waiter);
    std::thread second(waiter);
    // The waiters may not have started waiting yet; the event stays signalled until one of them
    // takes it. The other runs out after its 100 ms, which lets both joins return.
    SetEvent(events.all[0]);
    first.join();
    second.join();
    EXPECT_EQ(passed.load(), 1) << "round " << round;
  }
}

TEST(EventTest, wait_for_multiple_gives_the_lowest_signalled_index_and_takes_only_it) {
  Events events{kManualClear, kAutoSet, kAutoSet};
  // Event 0 is clear, so index 1 wins and is reset. Event 2 keeps its signal for the next call,
  // and the third call finds nothing left.
  EXPECT_EQ(WaitForMultipleObjects(3, events.all.data(), 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events.all.data(), 0), kWaitObject0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events.all.data(), 0), kWaitTimeout);
  SetEvent(events.all[0]);
  SetEvent(events.all[2]);
  // Events 0 and 2 are both signalled, and the lower index is reported.
  EXPECT_EQ(WaitForMultipleObjects(3, events.all.data(), kInfinite), kWaitObject0);
}

TEST(EventTest, wait_runs_out_after_its_time_and_is_woken_by_a_set_from_another_thread) {
  Events events{kManualClear};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(events.all[0], 60), kWaitTimeout);
  // The bound is 5 ms below the requested 60 ms, to allow for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(events.all[0]);
  });
  EXPECT_EQ(WaitForSingleObject(events.all[0], kInfinite), kWaitObject0);
  setter.join();
}

TEST(EventTest, wait_on_no_event_fails) {
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), kWaitFailed);
  Event* none[] = {nullptr};
  EXPECT_EQ(WaitForMultipleObjects(1, none, 0), kWaitFailed);
  EXPECT_EQ(WaitForMultipleObjects(0, none, 0), kWaitFailed);
}

TEST(ThreadTest, wait_for_thread_runs_out_while_it_runs_and_succeeds_once_it_ended) {
  Events events{kManualClear};
  Thread* thread = nullptr;
  ASSERT_EQ(CreateThread(
                [](void* release) { WaitForSingleObject(static_cast<Event*>(release), kInfinite); },
                events.all[0], &thread),
            0u);
  // The thread blocks on the clear event, so it is certain to be running still when the 30 ms are
  // over.
  EXPECT_EQ(WaitForThread(thread, 30), kWaitTimeout);
  SetEvent(events.all[0]);
  // The thread must have ended before `events` closes the event it waits on.
  EXPECT_EQ(WaitForThread(thread, kInfinite), kWaitObject0);
  CloseThread(thread);
}

TEST(ThreadTest, last_error_belongs_to_each_thread) {
  SetLastError(5);
  // Starts at 1, so that the 0 expected below can only come from the new thread's own
  // GetLastError.
  std::uint32_t seen = 1;
  std::thread([&] {
    seen = GetLastError();
    SetLastError(87);
  }).join();
  // The new thread starts with 0 rather than the 5 set here, and its 87 does not reach this
  // thread.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
}  // namespace qv::platform
