// SPDX-License-Identifier: MIT
// Costs a user sees, measured against the emulator: one reader-information round trip over each
// transport, one APDU exchange with a connected card, how long StopScanCard takes to end a scan
// that is waiting for the driver, an open and close, a listing with emulated readers present, and
// exchanges on a line throttled to 57600 baud beside their wire time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "echo_peer.h"
#include "median.h"
#include "qvemu/emulator.h"
#include "qvlib.h"
#include "served_emulator.h"

namespace {

using qv::bench::Median;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "bench", "transports": ["serial", "usb"],
   "field": [{"name": "card", "type": "iso14443a", "uid": "04A1A2A3A4A5A6", "frame_size": 64,
              "apdu": {"responses": {}, "default": "9000"}}]}]})";

// One emulator for the whole run, whose readers the library's listing finds.
class Emulated {
 public:
  std::string Path(qvemu::Transport transport) { return served_.Path("bench", transport); }

  static Emulated& Get() {
    static Emulated emulated;
    return emulated;
  }

 private:
  qv::bench::ServedEmulator served_{kScenario, {}, true};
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
// card (the floor of each iteration); range(1) is the command's length (beyond the card's 64-byte
// frames it goes in pieces).
// The card, found with a wake-up (which also finds a card that a disconnect halted) and connected
// under CID 0; null when either fails.
QVCardHandle WakeAndConnect(QVReaderHandle reader) {
  CardInfo info;
  std::uint8_t slot = 0;
  return QV7200_ListCard(reader, 1, &info, 1) == 1 ? QV7200_ConnectCard(reader, &info, &slot)
                                                   : nullptr;
}

void BM_ApduRoundTrip(benchmark::State& state) {
  QVReaderHandle reader = OpenOrSkip(state);
  if (reader == nullptr) return;
  // The previous run's close switched the field off; a wake-up also finds a card it deselected.
  QV7200_SwitchRFField(reader, 1);
  QVCardHandle card = WakeAndConnect(reader);
  if (card == nullptr) {
    state.SkipWithError("no card connected");
  } else {
    std::string command(static_cast<std::size_t>(state.range(1)), '\x5A');
    std::uint8_t response[300];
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
    ->ArgsProduct({{0, 1}, {4, 300}})
    ->ArgNames({"usb", "bytes"})
    ->Unit(benchmark::kMillisecond);

// How long a call waits for its turn behind another thread that loops APDUs on a card of the same
// reader: here GetReaderInfo (it waits for the link) and DisconnectCard of the busy card (it waits
// for the card). Each iteration connects the card, starts the loop, lets it run 20 ms and times
// the waiting call alone; the bound is one APDU in flight, not the loop.
void BM_TurnBehindApduLoop(benchmark::State& state) {
  QVReaderHandle reader = OpenOrSkip(state);
  if (reader == nullptr) return;
  QV7200_SwitchRFField(reader, 1);
  const bool disconnect = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    QVCardHandle card = WakeAndConnect(reader);
    if (card == nullptr) {
      state.SkipWithError("no card connected");
      break;
    }
    std::atomic<bool> stop{false};
    std::thread loop([&] {
      const std::uint8_t command[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
      std::uint8_t response[64];
      for (std::uint32_t length = sizeof response;
           !stop && QV7200_TransmitAPDU(card, command, sizeof command, response, &length) == 1;
           length = sizeof response) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    if (disconnect) {
      QV7200_DisconnectCard(card);
    } else {
      ReaderInfo readerInfo;
      benchmark::DoNotOptimize(QV7200_GetReaderInfo(reader, &readerInfo));
    }
    state.PauseTiming();
    stop = true;
    loop.join();
    if (!disconnect) QV7200_DisconnectCard(card);
    state.ResumeTiming();
  }
  QV7200_CloseReader(reader);
}
BENCHMARK(BM_TurnBehindApduLoop)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"usb", "disconnect"})
    ->Iterations(30)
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
BENCHMARK(BM_ScanStopLatency)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"usb"})
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_OpenClose(benchmark::State& state) {
  const std::string path = Emulated::Get().Path(TransportOf(state));
  for (auto _ : state) {
    QVReaderHandle reader = QV7200_OpenReader(path.c_str());
    if (reader == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    QV7200_CloseReader(reader);
  }
}
BENCHMARK(BM_OpenClose)->Arg(0)->Arg(1)->ArgNames({"usb"})->Unit(benchmark::kMillisecond);

// The listing probes each emulated serial port with a full open and close; the driver sockets are
// only listed.
void BM_ListReaders(benchmark::State& state) {
  Emulated::Get();
  char list[4096];
  for (auto _ : state) {
    std::uint32_t size = sizeof list;
    if (QV7200_ListReaders(list, &size) != 1) {
      state.SkipWithError("no reader listed");
      break;
    }
  }
}
BENCHMARK(BM_ListReaders)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr unsigned kThrottledBaud = 57600;
constexpr double kByteUs = 10.0 * 1e6 / kThrottledBaud;

// The emulator's serial line at 57600 baud, for the exchanges of the wire-time benchmark.
class Throttled {
 public:
  std::string Path() { return served_.Path("bench", qvemu::Transport::kSerial); }
  static Throttled& Get() {
    static Throttled throttled;
    return throttled;
  }

 private:
  qv::bench::ServedEmulator served_{kScenario, qvemu::ServeOptions{.baud = kThrottledBaud}, false};
};

// One raw exchange of `frame`, timed in microseconds; negative when it failed.
double TimedExchangeUs(qv::bench::RawClient& raw, const std::uint8_t* frame, std::size_t size) {
  const auto start = std::chrono::steady_clock::now();
  if (!raw.Exchange(frame, size)) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// The median time of `count` raw exchanges of `frame` on the unthrottled line, in microseconds:
// what the pseudo-terminal and the two processes' wake-ups cost beside the wire.
double UnthrottledRoundTripUs(const std::uint8_t* frame, std::size_t size, int count) {
  qv::bench::RawClient raw(Emulated::Get().Path(qvemu::Transport::kSerial));
  std::vector<double> took;
  for (int i = 0; i < count && raw.ok(); ++i) {
    const double us = TimedExchangeUs(raw, frame, size);
    if (us < 0) break;
    took.push_back(us);
  }
  return Median(took);
}

// Raw exchanges of `frame` on the line at 57600 baud, reported beside their wire time
// (`wireBytes` bytes) and beside the same exchange on an unthrottled line (line_us). Besides the
// mean, median_us is the median exchange: on a shared machine a few exchanges delayed by other
// processes move the mean, not the median.
void ThrottledRawExchanges(benchmark::State& state, const std::uint8_t* frame, std::size_t size,
                           std::size_t wireBytes) {
  qv::bench::RawClient raw(Throttled::Get().Path());
  if (!raw.ok()) {
    state.SkipWithError("cannot open the throttled line");
    return;
  }
  std::vector<double> took;
  for (auto _ : state) {
    const double us = TimedExchangeUs(raw, frame, size);
    if (us < 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    took.push_back(us);
  }
  state.counters["median_us"] = Median(took);
  state.counters["wire_us"] = kByteUs * static_cast<double>(wireBytes);
  state.counters["line_us"] = UnthrottledRoundTripUs(frame, size, 200);
}

// A raw exchange of range(0) bytes on the wire: a synchronisation request whose payload the
// reader refuses, answered by a 2-byte reply.
void BM_ThrottledExchange(benchmark::State& state) {
  const auto wireBytes = static_cast<std::size_t>(state.range(0));
  const std::uint8_t frame[260] = {0x55, static_cast<std::uint8_t>(wireBytes - 4)};
  ThrottledRawExchanges(state, frame, wireBytes - 2, wireBytes);
}
BENCHMARK(BM_ThrottledExchange)
    ->Arg(4)
    ->Arg(17)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->ArgNames({"bytes"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A raw reader-information exchange on the same line, the other way round: 2 bytes out, 15 back.
void BM_ThrottledRawReaderInfo(benchmark::State& state) {
  const std::uint8_t frame[2] = {0x00, 0x00};
  ThrottledRawExchanges(state, frame, sizeof frame, 17);
}
BENCHMARK(BM_ThrottledRawReaderInfo)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The library's reader-information exchange on the same line: 2 bytes out, 15 back.
void BM_ThrottledReaderInfo(benchmark::State& state) {
  QVReaderHandle reader = QV7200_OpenReader(Throttled::Get().Path().c_str());
  if (reader == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  ReaderInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(QV7200_GetReaderInfo(reader, &info));
  state.counters["wire_us"] = kByteUs * 17;
  QV7200_CloseReader(reader);
}
BENCHMARK(BM_ThrottledReaderInfo)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The sleep the library's 5 ms spacing between two exchanges with one card costs on this machine:
// the floor of an APDU.
void BM_SpacingSleep(benchmark::State& state) {
  for (auto _ : state) {
    timespec left{0, 5'000'000};
    while (nanosleep(&left, &left) != 0) {
    }
  }
}
BENCHMARK(BM_SpacingSleep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
