// SPDX-License-Identifier: MIT
// Many readers of one emulator driven at once: N threads, each looping GetReaderInfo on a reader
// of its own, beside one thread on one reader. The scaling is N readers' throughput over N times
// one reader's: 1.0 when the emulator serves readers as independently as separate devices.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "qvlib.h"
#include "served_emulator.h"

namespace {

using qv::bench::Median;

constexpr int kMostReaders = 8;
constexpr int kRounds = 15;
constexpr int kBatch = 2000;  // exchanges per thread and round

std::string ReaderName(int i) {
  return "p" + std::to_string(i);
}

std::string Scenario() {
  std::string readers;
  for (int i = 0; i < kMostReaders; ++i)
    readers += (i == 0 ? "" : ",") + std::string(R"({"family": "QV7200", "name": ")") +
               ReaderName(i) + R"(", "transports": ["serial", "usb"]})";
  return R"({"readers": [)" + readers + "]}";
}

qv::bench::ServedEmulator& Readers() {
  static qv::bench::ServedEmulator readers(Scenario(), {}, false);
  return readers;
}

double ProcessCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Timing {
  double wallUs = -1;  // per exchange of one thread; negative when an exchange failed
  double cpuUs = 0;    // of the whole process (clients and emulator), per exchange
};

// One round: each of `readers` loops kBatch exchanges on its own thread, all released together.
Timing Round(const std::vector<QVReaderHandle>& readers) {
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (QVReaderHandle reader : readers)
    threads.emplace_back([&, reader] {
      while (!go) std::this_thread::yield();
      ReaderInfo info;
      for (int i = 0; i < kBatch; ++i)
        if (QV7200_GetReaderInfo(reader, &info) != 1) failed = true;
    });
  const double cpu = ProcessCpuUs();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  if (failed) return {};
  return {took.count() / kBatch,
          (ProcessCpuUs() - cpu) / (kBatch * static_cast<double>(readers.size()))};
}

// range(0): the transport (1: USB); range(1): the number of readers driven at once. Rounds of one
// reader alone and of all of them alternate; the medians are reported.
void BM_ParallelReaders(benchmark::State& state) {
  const auto transport = state.range(0) == 0 ? qvemu::Transport::kSerial : qvemu::Transport::kUsb;
  const auto count = static_cast<int>(state.range(1));
  std::vector<QVReaderHandle> readers;
  for (int i = 0; i < count; ++i) {
    QVReaderHandle reader = QV7200_OpenReader(Readers().Path(ReaderName(i), transport).c_str());
    if (reader == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    readers.push_back(reader);
  }
  std::vector<double> alone;
  std::vector<double> together;
  std::vector<double> cpu;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && static_cast<int>(readers.size()) == count; ++round) {
      const Timing one = Round({readers.front()});
      const Timing all = Round(readers);
      if (one.wallUs < 0 || all.wallUs < 0) {
        state.SkipWithError("exchange failed");
        break;
      }
      alone.push_back(one.wallUs);
      together.push_back(all.wallUs);
      cpu.push_back(all.cpuUs);
    }
  }
  for (QVReaderHandle reader : readers) QV7200_CloseReader(reader);
  if (alone.empty() || together.empty()) return;
  const double aloneUs = Median(alone);
  const double togetherUs = Median(together);
  state.counters["alone_us"] = aloneUs;
  state.counters["together_us"] = togetherUs;
  state.counters["scaling"] = aloneUs / togetherUs;
  state.counters["cpu_us"] = Median(cpu);
}
BENCHMARK(BM_ParallelReaders)
    ->ArgsProduct({{0, 1}, {1, 4, 8}})
    ->ArgNames({"usb", "readers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
