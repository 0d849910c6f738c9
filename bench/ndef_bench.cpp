// SPDX-License-Identifier: MIT
// NDEF reads of the C++ interface on a serial line at 57600 baud, beside the wire time of the
// frames each read takes (counted from the frame trace of one read): the time a read spends
// beyond its frames' bytes on the wire. One tag of each kind, each on a reader of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "qvlib.hpp"
#include "qvndef_tags.hpp"
#include "served_emulator.h"

namespace {

constexpr unsigned kBaud = 57600;
constexpr double kByteUs = 10.0 * 1e6 / kBaud;

// A one-URI message, https://example.com/bench (22 bytes), on each tag.
#define QV_BENCH_MESSAGE \
  "D101125504"           \
  "6578616D706C652E636F6D2F62656E6368"
constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "type5", "transports": ["serial"],
   "field": [{"type": "iso15693", "uid": "E004010055667788", "blocks": 32,
              "memory": "E1400F010316)" QV_BENCH_MESSAGE R"(FE"}]},
  {"family": "QV7200", "name": "type4", "transports": ["serial"],
   "field": [{"type": "iso14443a", "uid": "04C1D2E3F40512", "atqa": "0344", "sak": "20",
              "apdu": {"ndef_tag": {"message": ")" QV_BENCH_MESSAGE R"("}}}]},
  {"family": "QV7200", "name": "mifare", "transports": ["serial"],
   "field": [{"type": "mifare_classic", "size": "1k", "uid": "C4D3E2F1",
              "ndef": {"message": ")" QV_BENCH_MESSAGE R"("}}]}]})";
#undef QV_BENCH_MESSAGE

qv::bench::ServedEmulator& Served() {
  static qv::bench::ServedEmulator served{kScenario, qvemu::ServeOptions{.baud = kBaud}, false};
  return served;
}

// Reads the message of the one tag of `reader` as an application does.
qv::ndef::Bytes ReadTag(const std::string& kind, const qv::Reader& reader) {
  if (kind == "type5") {
    const qv::Reader::TagUid uid{0x88, 0x77, 0x66, 0x55, 0x00, 0x01, 0x04, 0xE0};
    return qv::ndef::Type5Tag(reader, uid).ReadMessage();
  }
  const auto card = reader.ListCard();
  if (!card) return {};
  if (kind == "type4") {
    const qv::Card connection = reader.ConnectCard(*card);
    return qv::ndef::Type4Tag(connection).ReadMessage();
  }
  const auto serial = qv::Reader::MifareSerialOf(std::span(card->uid, card->uidLength));
  return qv::ndef::MifareClassicTag(reader, *serial, 16).ReadMessage();
}

// The bytes of the frames one read takes, from its frame trace ("... > 33 0b 00 ...").
std::size_t TracedBytes(const std::string& kind, const std::string& path) {
  const std::string trace = std::filesystem::temp_directory_path() / ("qvlib-ndef-bench-" + kind);
  std::remove(trace.c_str());
  setenv("QVLIB_TRACE", trace.c_str(), 1);
  std::uintmax_t before = 0;
  {
    qv::Reader reader(qv::Family::kQV7200, path);
    reader.SwitchRFField(true);
    benchmark::DoNotOptimize(ReadTag(kind, reader));  // a first read, not counted
    before = std::filesystem::file_size(trace);
    benchmark::DoNotOptimize(ReadTag(kind, reader));
  }
  unsetenv("QVLIB_TRACE");
  std::ifstream in(trace);
  in.seekg(static_cast<std::streamoff>(before));
  std::size_t bytes = 0;
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find_first_of("<>", line.find(path) + path.size());
    if (arrow == std::string::npos) continue;
    std::istringstream words(line.substr(arrow + 1));
    for (std::string word; words >> word && word.size() == 2;) ++bytes;
  }
  std::remove(trace.c_str());
  return bytes;
}

void BM_ThrottledNdefRead(benchmark::State& state, const std::string& kind) {
  const std::string path = Served().Path(kind, qvemu::Transport::kSerial);
  const std::size_t bytes = TracedBytes(kind, path);
  qv::Reader reader(qv::Family::kQV7200, path);
  reader.SwitchRFField(true);
  for (auto _ : state) benchmark::DoNotOptimize(ReadTag(kind, reader));
  state.counters["wire_us"] = kByteUs * static_cast<double>(bytes);
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_ThrottledNdefRead, type5, std::string("type5"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ThrottledNdefRead, type4, std::string("type4"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ThrottledNdefRead, mifare, std::string("mifare"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
