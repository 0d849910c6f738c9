// SPDX-License-Identifier: MIT
// The library's round trip beside its floor. Each benchmark runs two clients against peers of one
// kind, alternately in batches (21 rounds), and reports the median time of each and their ratio
// floor/measured: 1.0 means the measured side adds nothing to the floor.
//   LibraryVsRaw: the real library (QV7200_GetReaderInfo) against a raw client, both talking to
//                 a trivial echo peer; the ratio is the library's share of the floor.
//   EmulatorVsEcho: a raw client against qvemu and against the echo peer; the ratio is how
//                 close the emulator comes to a peer that does nothing.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "allocation_counter.h"
#include "echo_peer.h"
#include "median.h"
#include "qvemu/emulator.h"
#include "qvlib.h"

namespace {

using qv::bench::EchoPeer;
using qv::bench::Median;
using qv::bench::RawClient;

constexpr int kRounds = 21;
constexpr int kBatch = 1000;
constexpr std::uint8_t kReaderInfoFrame[] = {0x00, 0x00};

EchoPeer::Transport PeerTransportOf(const benchmark::State& state) {
  return state.range(0) == 0 ? EchoPeer::Transport::kPty : EchoPeer::Transport::kDriverSocket;
}

std::string MakeDirectory() {
  char pattern[] = "/tmp/qvlib-floor-XXXXXX";
  return mkdtemp(pattern);
}

// The medians of one side: wall time, the calling thread's processor time and that of the rest
// of the process (the peer's thread), each in microseconds per call.
struct Side {
  std::vector<double> wall;
  std::vector<double> client;
  std::vector<double> peer;
  std::vector<double> allocations;  // of the whole process, per call
};

double CpuUs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

bool Batch(const std::function<bool()>& call, Side& into) {
  const std::uint64_t allocated = qv::bench::Allocations();
  const double process = CpuUs(CLOCK_PROCESS_CPUTIME_ID);
  const double thread = CpuUs(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) {
    if (!call()) return false;
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  const double client = CpuUs(CLOCK_THREAD_CPUTIME_ID) - thread;
  const double all = CpuUs(CLOCK_PROCESS_CPUTIME_ID) - process;
  into.wall.push_back(took.count() / kBatch);
  into.client.push_back(client / kBatch);
  into.peer.push_back((all - client) / kBatch);
  into.allocations.push_back(static_cast<double>(qv::bench::Allocations() - allocated) / kBatch);
  return true;
}

// Runs both sides in alternated batches and reports their medians and the ratio floor/measured;
// false when a call failed.
bool Alternate(benchmark::State& state, const std::function<bool()>& measured,
               const std::function<bool()>& floor) {
  Side a;
  Side b;
  for (int round = 0; round < kRounds; ++round) {
    if (!Batch(measured, a) || !Batch(floor, b)) return false;
  }
  state.counters["measured_us"] = Median(a.wall);
  state.counters["floor_us"] = Median(b.wall);
  state.counters["ratio"] = Median(b.wall) / Median(a.wall);
  state.counters["measured_client_cpu_us"] = Median(a.client);
  state.counters["floor_client_cpu_us"] = Median(b.client);
  state.counters["measured_peer_cpu_us"] = Median(a.peer);
  state.counters["floor_peer_cpu_us"] = Median(b.peer);
  state.counters["measured_allocs"] = Median(a.allocations);
  state.counters["floor_allocs"] = Median(b.allocations);
  return true;
}

// Client and peers share one processor (threads made from here on inherit it): a round trip is
// then the work of both sides and two switches, not the luck of cross-processor wake-ups, which
// on a shared machine varies by a factor of three from one run to the next.
void PinToOneProcessor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
}

// Gives the process all the processors it may use again.
class Pinned {
 public:
  Pinned() {
    sched_getaffinity(0, sizeof all_, &all_);
    PinToOneProcessor();
  }
  ~Pinned() { sched_setaffinity(0, sizeof all_, &all_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t all_{};
};

void BM_LibraryVsRaw(benchmark::State& state) {
  const std::string directory = MakeDirectory();
  {
    Pinned pinned;
    EchoPeer forLibrary(PeerTransportOf(state), directory + "/lib");
    EchoPeer forRaw(PeerTransportOf(state), directory + "/raw");
    QVReaderHandle reader = QV7200_OpenReader(forLibrary.devicePath().c_str());
    RawClient raw(forRaw.devicePath());
    if (reader == nullptr || !raw.ok()) {
      state.SkipWithError("cannot reach the echo peers");
    } else {
      ReaderInfo info;
      for (auto _ : state) {
        if (!Alternate(
                state, [&] { return QV7200_GetReaderInfo(reader, &info) == 1; },
                [&] { return raw.Exchange(kReaderInfoFrame, sizeof kReaderInfoFrame); })) {
          state.SkipWithError("an exchange failed");
          break;
        }
      }
    }
    if (reader != nullptr) QV7200_CloseReader(reader);
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_LibraryVsRaw)->Arg(0)->Arg(1)->ArgNames({"usb"})->Iterations(1)->UseRealTime();

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "floor", "transports": ["serial", "usb"]}]})";

void BM_EmulatorVsEcho(benchmark::State& state) {
  const std::string directory = MakeDirectory();
  {
    Pinned pinned;
    qvemu::Emulator emulator = qvemu::Emulator::fromJson(kScenario);
    qvemu::ServeOptions options;
    options.driverDirectory = directory + "/emu";
    emulator.start(options);
    EchoPeer echo(PeerTransportOf(state), directory + "/echo");
    const auto transport = state.range(0) == 0 ? qvemu::Transport::kSerial : qvemu::Transport::kUsb;
    RawClient toEmulator(emulator.devicePath("floor", transport));
    RawClient toEcho(echo.devicePath());
    if (!toEmulator.ok() || !toEcho.ok()) {
      state.SkipWithError("cannot reach the peers");
    } else {
      for (auto _ : state) {
        if (!Alternate(
                state,
                [&] { return toEmulator.Exchange(kReaderInfoFrame, sizeof kReaderInfoFrame); },
                [&] { return toEcho.Exchange(kReaderInfoFrame, sizeof kReaderInfoFrame); })) {
          state.SkipWithError("an exchange failed");
          break;
        }
      }
    }
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_EmulatorVsEcho)->Arg(0)->Arg(1)->ArgNames({"usb"})->Iterations(1)->UseRealTime();

}  // namespace
