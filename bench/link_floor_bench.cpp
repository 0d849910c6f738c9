// The library's round trip beside its floor. Each benchmark runs two clients against peers of one
// kind, alternately in batches (21 rounds), and reports the median time of each and their ratio
// floor/measured: 1.0 means the measured side adds nothing to the floor.
//   LibraryVsRaw: the real library (QV7200_GetReaderInfo) against a raw client, both talking to
//                 a trivial echo peer; the ratio is the library's share of the floor.
//   EmulatorVsEcho: a raw client against qvemu and against the echo peer; the ratio is how
//                 close the emulator comes to a peer that does nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "echo_peer.h"
#include "qvemu/emulator.h"
#include "qvlib.h"

namespace {

using qv::bench::EchoPeer;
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

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Microseconds per call of each side, medians over alternated batches; false when a call failed.
bool Alternate(const std::function<bool()>& measured, const std::function<bool()>& floor,
               double& measuredUs, double& floorUs) {
  std::vector<double> a;
  std::vector<double> b;
  auto batch = [](const std::function<bool()>& call, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!call()) return false;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    into.push_back(took.count() / kBatch);
    return true;
  };
  for (int round = 0; round < kRounds; ++round) {
    if (!batch(measured, a) || !batch(floor, b)) return false;
  }
  measuredUs = Median(a);
  floorUs = Median(b);
  return true;
}

void Report(benchmark::State& state, double measuredUs, double floorUs) {
  state.counters["measured_us"] = measuredUs;
  state.counters["floor_us"] = floorUs;
  state.counters["ratio"] = floorUs / measuredUs;
}

void BM_LibraryVsRaw(benchmark::State& state) {
  const std::string directory = MakeDirectory();
  {
    EchoPeer forLibrary(PeerTransportOf(state), directory + "/lib");
    EchoPeer forRaw(PeerTransportOf(state), directory + "/raw");
    QVReaderHandle reader = QV7200_OpenReader(forLibrary.devicePath().c_str());
    RawClient raw(forRaw.devicePath());
    if (reader == nullptr || !raw.ok()) {
      state.SkipWithError("cannot reach the echo peers");
    } else {
      ReaderInfo info;
      double libraryUs = 0;
      double rawUs = 0;
      for (auto _ : state) {
        if (!Alternate([&] { return QV7200_GetReaderInfo(reader, &info) == 1; },
                       [&] { return raw.Exchange(kReaderInfoFrame, sizeof kReaderInfoFrame); },
                       libraryUs, rawUs)) {
          state.SkipWithError("an exchange failed");
          break;
        }
      }
      Report(state, libraryUs, rawUs);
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
      double emulatorUs = 0;
      double echoUs = 0;
      for (auto _ : state) {
        if (!Alternate(
                [&] { return toEmulator.Exchange(kReaderInfoFrame, sizeof kReaderInfoFrame); },
                [&] { return toEcho.Exchange(kReaderInfoFrame, sizeof kReaderInfoFrame); },
                emulatorUs, echoUs)) {
          state.SkipWithError("an exchange failed");
          break;
        }
      }
      Report(state, emulatorUs, echoUs);
    }
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_EmulatorVsEcho)->Arg(0)->Arg(1)->ArgNames({"usb"})->Iterations(1)->UseRealTime();

}  // namespace
