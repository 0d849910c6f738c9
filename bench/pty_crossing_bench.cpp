// SPDX-License-Identifier: MIT
// A pseudo-terminal's own crossing: one byte written on one side, read on the other by a thread
// blocked in read(), as the client of a serial reader waits, or by the emulator's event loop, as
// the emulator waits for a request. No emulator, no throttling: what the terminal adds to a line
// of any speed, beside which the emulator's pacing is judged. Measured back to back and after the
// pauses of a 57600-baud exchange (a byte time; the wait for a short reply), in the direction of
// requests (terminal side to master) and of replies.
//
// And the event loop's timers alone: how late an action set for a moment runs, for the waits of
// the same exchange.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "median.h"

namespace {

using qv::bench::Median;

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 1000;

// A raw pseudo-terminal pair, both ends blocking; false when the system has none.
bool OpenPair(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  termios settings{};
  tcgetattr(slave, &settings);
  cfmakeraw(&settings);
  tcsetattr(slave, TCSANOW, &settings);
  return true;
}

// Stamps the arrival of each of kSamples bytes on `fd`: when a thread blocked in read() has it,
// or, with the emulator's event loop, when the loop woke for it, the moment qvemu dates a request
// from.
void ReceiveBytes(int fd, bool eventLoop, std::atomic<Clock::rep>& arrived) {
  const auto take = [&](Clock::time_point at) {
    std::uint8_t byte;
    if (read(fd, &byte, 1) != 1) return false;
    arrived = (eventLoop ? at : Clock::now()).time_since_epoch().count();
    return true;
  };
  if (!eventLoop) {
    for (int i = 0; i < kSamples && take({}); ++i) {
    }
    return;
  }
  qvemu::EventLoop loop;
  loop.stampWakes(true);
  std::mutex mutex;
  std::unique_lock lock(mutex);
  int taken = 0;
  loop.watch(fd, POLLIN, [&](short) { taken += take(loop.wokeAt()) ? 1 : kSamples; });
  while (taken < kSamples) loop.runOnce(lock, qvemu::EventLoop::kNoLimit);
}

// range(0): 1 for the direction of replies (master to terminal side), 0 for requests;
// range(1): the pause in microseconds between one byte's arrival and the next byte's write;
// range(2): 1 when the emulator's event loop takes the bytes, 0 for a blocking read().
void BM_PtyCrossing(benchmark::State& state) {
  int master = -1;
  int slave = -1;
  if (!OpenPair(master, slave)) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const bool replies = state.range(0) != 0;
  const int from = replies ? master : slave;
  const int to = replies ? slave : master;
  const auto pause = std::chrono::microseconds(state.range(1));
  std::vector<double> took;
  for (auto _ : state) {
    std::atomic<Clock::rep> arrived{0};
    std::thread reader([&] { ReceiveBytes(to, state.range(2) != 0, arrived); });
    for (int i = 0; i < kSamples; ++i) {
      const auto sent = Clock::now();
      const std::uint8_t byte = 0x55;
      if (write(from, &byte, 1) != 1) break;
      while (arrived.load() < sent.time_since_epoch().count()) {
      }
      const Clock::time_point at{Clock::duration(arrived.load())};
      took.push_back(std::chrono::duration<double, std::micro>(at - sent).count());
      // The pause a line has before its next byte, waited awake so that only the terminal and
      // the reading thread go idle.
      while (Clock::now() < at + pause) {
      }
    }
    reader.join();
  }
  close(slave);
  close(master);
  if (took.empty()) return;
  state.counters["median_us"] = Median(took);
  state.counters["fastest_us"] = *std::min_element(took.begin(), took.end());
}
BENCHMARK(BM_PtyCrossing)
    ->ArgsProduct({{0, 1}, {0, 174, 520}, {0, 1}})
    ->ArgNames({"replies", "pause_us", "loop"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// How late the event loop runs a timer set range(0) microseconds ahead, as the emulator's pacing
// sets them: the median and the latest of kSamples.
void BM_LoopTimerLateness(benchmark::State& state) {
  const auto ahead = std::chrono::microseconds(state.range(0));
  std::vector<double> late;
  // On a thread of its own, as in the emulator: the loop sets its thread's timer slack.
  const auto measure = [&] {
    qvemu::EventLoop loop;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    for (int i = 0; i < kSamples; ++i) {
      const auto due = Clock::now() + ahead;
      bool fired = false;
      loop.at(due, [&] {
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        fired = true;
      });
      while (!fired) loop.runOnce(lock, qvemu::EventLoop::kNoLimit);
    }
  };
  for (auto _ : state) std::thread(measure).join();
  if (late.empty()) return;
  state.counters["median_us"] = Median(late);
  state.counters["latest_us"] = *std::max_element(late.begin(), late.end());
}
BENCHMARK(BM_LoopTimerLateness)
    ->Arg(174)
    ->Arg(520)
    ->Arg(2000)
    ->ArgNames({"ahead_us"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
