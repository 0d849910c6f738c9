// SPDX-License-Identifier: MIT
// The library's own cost of one link exchange: Transact against the in-memory backend, which
// answers at once from a prepared buffer, so nothing but framing, the lock and the reply
// gathering is timed. Heap allocations are counted per exchange; there should be none.
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "link/link.h"
#include "memory_platform.h"
#include "reader/reader.h"

namespace {

constexpr std::uint8_t kSendNext = 0x7F;
constexpr std::size_t kFrameMost = 255;

// What a reader answers to a request of `sent` bytes with `answered` data bytes: a request of
// more than one frame is first asked for its next frame, then the reply comes in frames of 255.
qv::bench::PreparedReplies RepliesFor(std::size_t sent, std::size_t answered, bool usb) {
  qv::bench::PreparedReplies replies;
  for (std::size_t left = sent; left > kFrameMost; left -= kFrameMost) {
    replies.AddFrame(kSendNext, 0, usb);
  }
  std::size_t left = answered;
  do {
    const std::size_t now = std::min(left, kFrameMost);
    left -= now;
    replies.AddFrame(left > 0 ? 0x80 : 0x00, now, usb);
  } while (left > 0);
  return replies;
}

// range(0): 1 for USB; range(1): request and reply bytes.
void BM_Transact(benchmark::State& state) {
  const bool usb = state.range(0) != 0;
  const auto bytes = static_cast<std::uint32_t>(state.range(1));
  qv::Reader reader;
  qv::platform::CreateFileA(usb ? "\\\\?\\usb#bench" : "\\\\.\\COM9", &reader.device);
  reader.isUsb = usb ? 1 : 0;
  qv::platform::CreateEventA(true, false, &reader.overlapped.event);
  qv::platform::CreateEventA(false, true, &reader.linkLock);
  qv::bench::SetReplies(RepliesFor(bytes, bytes, usb));

  qv::LinkRequest request;
  request.command = 0x15;
  request.length = bytes;
  qv::LinkResponse response;
  std::uint64_t failures = 0;
  const std::uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    failures += qv::Transact(reader, request, response) != 0 || response.length != bytes;
    benchmark::DoNotOptimize(response);
  }
  const std::uint64_t allocated = qv::bench::Allocations() - before;
  if (failures != 0) state.SkipWithError("an exchange failed");
  state.counters["allocs_per_exchange"] =
      benchmark::Counter(static_cast<double>(allocated) / static_cast<double>(state.iterations()));
  reader.device = nullptr;  // nothing to tear down on the in-memory device
}
BENCHMARK(BM_Transact)->ArgsProduct({{0, 1}, {0, 4, 64, 255, 256}})->ArgNames({"usb", "bytes"});

}  // namespace
