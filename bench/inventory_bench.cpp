// SPDX-License-Identifier: MIT
// ISO 15693 inventories of fields of 10, 25, 26 and 60 tags against the emulator. One reply holds
// 25 entries: the larger fields give a cut reply, whose rest the library reads off the line, so
// that the listing that follows starts at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "qvlib.h"
#include "served_emulator.h"

namespace {

constexpr int kFieldSizes[] = {10, 25, 26, 60};

std::string CrowdName(long long tags) {
  return "crowd" + std::to_string(tags);
}

// One reader per field size, holding that many tags.
std::string CrowdScenario() {
  std::string readers;
  for (const int size : kFieldSizes) {
    std::string field;
    for (int i = 0; i < size; ++i) {
      char tag[96];
      std::snprintf(tag, sizeof tag,
                    R"(%s{"name": "t%d", "type": "iso15693", "uid": "E0040100000000%02X"})",
                    i == 0 ? "" : ",", i, i);
      field += tag;
    }
    readers += (readers.empty() ? "" : ",") + std::string(R"({"family": "QV7200", "name": ")") +
               CrowdName(size) + R"(", "transports": ["serial", "usb"], "field": [)" + field + "]}";
  }
  return R"({"readers": [)" + readers + "]}";
}

// The emulator of the crowded fields.
qv::bench::ServedEmulator& Crowds() {
  static qv::bench::ServedEmulator crowds(CrowdScenario(), {}, false);
  return crowds;
}

// One inventory into an array of QV_ISO15693_MOST_TAGS entries per iteration; range(0) is the
// transport (1: USB), range(1) the number of tags in the field.
void BM_Iso15693Inventory(benchmark::State& state) {
  const auto transport = state.range(0) == 0 ? qvemu::Transport::kSerial : qvemu::Transport::kUsb;
  const std::string path = Crowds().Path(CrowdName(state.range(1)), transport);
  QVReaderHandle reader = QV7200_OpenReader(path.c_str());
  if (reader == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  QV7200_SwitchRFField(reader, 1);  // the previous run's close switched the field off
  const std::uint32_t expected = state.range(1) > QV_ISO15693_MOST_TAGS ? QV_ERROR_MORE_DATA : 0;
  ISO15693TagEntry tags[QV_ISO15693_MOST_TAGS];
  for (auto _ : state) {
    std::uint32_t count = QV_ISO15693_MOST_TAGS;
    const bool listed = QV7200_ListISO15693Tag(reader, 0, tags, &count) == 1;
    if ((listed ? 0 : QVLIB_GetLastError()) != expected) {
      state.SkipWithError("inventory failed");
      break;
    }
  }
  QV7200_CloseReader(reader);
}
BENCHMARK(BM_Iso15693Inventory)
    ->ArgsProduct({{0, 1}, {std::begin(kFieldSizes), std::end(kFieldSizes)}})
    ->ArgNames({"usb", "tags"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
