// The library's own cost of one link exchange, against the fake platform (no wire time): the
// framing, the lock and the reply gathering, for short and segmented requests on both transports.
#include <benchmark/benchmark.h>

#include "fake/fake_platform.h"
#include "frame/library_entry.h"
#include "frame/registry.h"
#include "link/link.h"
#include "qvlib.h"
#include "reader/reader.h"

namespace {

void BM_Transact(benchmark::State& state) {
  const bool usb = state.range(0) != 0;
  const char* path = usb ? "\\\\?\\usb#bench" : "\\\\.\\COM9";
  qv::fake::FakePlatform& fake = qv::fake::FakePlatform::Get();
  fake.Reset();
  qv::OnProcessAttach();
  fake.AddDevice(path);
  QVReaderHandle handle = QV7200_OpenReader(path);
  qv::LinkRequest request;
  request.command = 0x15;
  request.length = static_cast<std::uint32_t>(state.range(1));
  qv::LinkResponse response;
  // A handle is looked up, never followed: the registry gives the reader behind it.
  qv::ReaderRegistry& registry = qv::ReaderRegistry::Instance();
  qv::Reader* reader = registry.Acquire(handle, qv::kQV7200Tag);
  for (auto _ : state) {
    fake.Device(path).written.clear();
    fake.Device(path).log.clear();
    benchmark::DoNotOptimize(qv::Transact(*reader, request, response));
  }
  registry.Release(reader);
  QV7200_CloseReader(handle);
}
BENCHMARK(BM_Transact)->ArgsProduct({{0, 1}, {0, 64, 256}});

}  // namespace
