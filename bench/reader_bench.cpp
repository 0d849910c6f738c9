// Costs a user sees, measured against the emulator: one reader-information round trip over each
// transport, one APDU exchange with a connected card, and how long StopScanCard takes to end a
// scan that is waiting for the driver.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "qvemu/emulator.h"
#include "qvlib.h"

namespace {

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "bench", "transports": ["serial", "usb"],
   "field": [{"name": "card", "type": "iso14443a", "uid": "04A1A2A3A4A5A6", "frame_size": 64,
              "apdu": {"responses": {}, "default": "9000"}}]}]})";

// One emulator for the whole run, in a driver directory of its own.
class Emulated {
 public:
  Emulated() : emulator_(qvemu::Emulator::fromJson(kScenario)) {
    char pattern[] = "/tmp/qvlib-bench-XXXXXX";
    directory_ = mkdtemp(pattern);
    setenv("QVLIB_DRIVER_DIR", directory_.c_str(), 1);
    qvemu::ServeOptions options;
    options.driverDirectory = directory_;
    emulator_.start(options);
  }
  ~Emulated() {
    emulator_.stop();
    std::filesystem::remove_all(directory_);
  }
  std::string Path(qvemu::Transport transport) { return emulator_.devicePath("bench", transport); }

  static Emulated& Get() {
    static Emulated emulated;
    return emulated;
  }

 private:
  std::string directory_;
  qvemu::Emulator emulator_;
};

qvemu::Transport TransportOf(const benchmark::State& state) {
  return state.range(0) == 0 ? qvemu::Transport::kSerial : qvemu::Transport::kUsb;
}

// The emulated reader over the benchmark's transport, or null with the benchmark skipped.
QVReaderHandle OpenOrSkip(benchmark::State& state) {
  const std::string path = Emulated::Get().Path(TransportOf(state));
  QVReaderHandle reader = QV7200_OpenReader(path.c_str());
  if (reader == nullptr) state.SkipWithError("open failed");
  return reader;
}

void BM_ReaderInfoRoundTrip(benchmark::State& state) {
  QVReaderHandle reader = OpenOrSkip(state);
  if (reader == nullptr) return;
  ReaderInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(QV7200_GetReaderInfo(reader, &info));
  QV7200_CloseReader(reader);
}
BENCHMARK(BM_ReaderInfoRoundTrip)->Arg(0)->Arg(1)->ArgNames({"usb"});

// One APDU to a connected card, with the 5 ms the library keeps between two exchanges with one
// card; range(1) is the command's length (beyond the segment size of 60 it goes in pieces).
void BM_ApduRoundTrip(benchmark::State& state) {
  QVReaderHandle reader = OpenOrSkip(state);
  if (reader == nullptr) return;
  // The previous run's close switched the field off; a wake-up also finds a card it deselected.
  QV7200_SwitchRFField(reader, 1);
  CardInfo info;
  std::uint8_t slot = 0;
  QVCardHandle card = QV7200_ListCard(reader, 1, &info, 1) == 1
                          ? QV7200_ConnectCard(reader, &info, &slot)
                          : nullptr;
  if (card == nullptr) {
    state.SkipWithError("no card connected");
  } else {
    std::string command(static_cast<std::size_t>(state.range(1)), '\x5A');
    std::uint8_t response[16];
    for (auto _ : state) {
      std::uint32_t length = sizeof response;
      benchmark::DoNotOptimize(
          QV7200_TransmitAPDU(card, reinterpret_cast<const std::uint8_t*>(command.data()),
                              static_cast<std::uint32_t>(command.size()), response, &length));
    }
    QV7200_DisconnectCard(card);
  }
  QV7200_CloseReader(reader);
}
BENCHMARK(BM_ApduRoundTrip)
    ->ArgsProduct({{0, 1}, {5, 200}})
    ->ArgNames({"usb", "bytes"})
    ->Unit(benchmark::kMillisecond);

void QVAPI IgnoreCard(void*, uint32_t) {}

// The time of StopScanCard alone, on a scan that has settled into waiting for the driver.
void BM_ScanStopLatency(benchmark::State& state) {
  QVReaderHandle reader = OpenOrSkip(state);
  if (reader == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    QV7200_ScanCard(reader, 0, 0, IgnoreCard);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    QV7200_StopScanCard(reader);
  }
  QV7200_CloseReader(reader);
}
BENCHMARK(BM_ScanStopLatency)->Arg(0)->Arg(1)->ArgNames({"usb"})->Unit(benchmark::kMillisecond);

}  // namespace
