// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary request bytes into the emulator's frame parser and firmware
// models of both families. The reader must answer or stay quiet, never crash, and every reply
// frame must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulated_reader.h"
#include "scenario.h"

namespace {

qvemu::Trace trace;

qvemu::EmulatedReader& reader(std::size_t which) {
  static qvemu::Scenario scenario = qvemu::parseScenario(qvemu::defaultScenarioJson());
  static qvemu::EmulatedReader readers[2] = {{scenario.readers[0], trace},
                                             {scenario.readers[1], trace}};
  return readers[which];
}

void checkFrames(const qvemu::Transmission& transmission) {
  for (std::size_t i = 0; i < transmission.frames.count(); ++i) {
    const auto frame = transmission.frames[i];
    if (frame.size() < 2 || frame.size() != 2u + frame[1]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the family; the rest is the byte stream of one link.
  qvemu::EmulatedReader& target = reader(data[0] & 1);
  qvemu::RequestAssembler link;
  target.receive(link, std::span(data + 1, size - 1), "fuzz", checkFrames);
  return 0;
}
