// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "frame/registry.h"
#include "reader_fixture.h"

namespace qv::testing {
namespace {

class RegistryTest : public ReaderTest {
 protected:
  static std::string PortPath(int n) { return "\\\\.\\COM" + std::to_string(n); }
};

TEST_F(RegistryTest, HandlesThatWereNeverOpenedOrAreClosedAreRefused) {
  int notAReader = 0;
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&notAReader)}) {
    QVLIB_SetLastError(0);
    EXPECT_EQ(QV7200_CloseReader(handle), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(QV8800_CloseReader(handle), 0u);
  }
  EXPECT_TRUE(fake().AllWritten().empty());
}

TEST_F(RegistryTest, StaleHandleNeverReachesALaterReader) {
  // Close and reopen readers many times over (the slot is reused every time): every handle
  // is new, and every stale one keeps failing, of either family.
  std::vector<QVReaderHandle> closed;
  for (int round = 0; round < 40; ++round) {
    QVReaderHandle reader = Open(PortPath(round % 3).c_str());
    for (QVReaderHandle stale : closed) ASSERT_NE(reader, stale) << "round " << round;
    ASSERT_EQ(QV7200_CloseReader(reader), 1u);
    closed.push_back(reader);
  }
  QVReaderHandle live = Open(PortPath(0).c_str());
  for (QVReaderHandle stale : closed) {
    EXPECT_EQ(QV7200_EnterPowerDown(stale), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(QV8800_CloseReader(stale), 0u);
  }
  EXPECT_EQ(QV7200_EnterPowerDown(live), 1u);
}

// A close while another thread is inside a call on the reader: the call finishes on a live
// reader, new calls are refused at once, and the close returns once the call has left.
TEST_F(RegistryTest, CloseWaitsForTheCallInFlightAndRefusesNewOnes) {
  QVReaderHandle reader = Open(PortPath(1).c_str());
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  Device(PortPath(1).c_str()).onWrite = [&] {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  std::uint32_t callResult = 0;
  std::thread caller([&] { callResult = QV7200_EnterPowerDown(reader); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> closeReturned{false};
  std::uint32_t closeResult = 0;
  std::thread closer([&] {
    closeResult = QV7200_CloseReader(reader);
    closeReturned = true;
  });
  // Once the close has begun, the reader takes no new call, and the close waits for the one in
  // flight.
  ReaderRegistry& registry = ReaderRegistry::Instance();
  while (Reader* live = registry.Acquire(reader, kQV7200Tag)) {
    registry.Release(live);
    std::this_thread::yield();
  }
  EXPECT_EQ(QV7200_SwitchRFField(reader, 1), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closeReturned);
  {
    std::lock_guard fakeLock(fake().mutex);
    Device(PortPath(1).c_str()).onWrite = nullptr;
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  caller.join();
  closer.join();
  EXPECT_EQ(callResult, 1u);
  EXPECT_EQ(closeResult, 1u);
  EXPECT_FALSE(Device(PortPath(1).c_str()).open);
}

TEST_F(RegistryTest, FullRegistryFailsTheOpenWithoutTouchingTheDevice) {
  std::vector<QVReaderHandle> readers;
  for (int n = 0; n < 10; ++n) readers.push_back(Open(PortPath(n).c_str()));
  fake::FakeDevice& eleventh = fake().AddDevice(PortPath(10));
  EXPECT_EQ(QV7200_OpenReader(PortPath(10).c_str()), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), 4u);
  EXPECT_TRUE(eleventh.log.empty());
  for (QVReaderHandle reader : readers) EXPECT_EQ(QV7200_CloseReader(reader), 1u);
  QVReaderHandle reader = QV7200_OpenReader(PortPath(10).c_str());
  EXPECT_NE(reader, nullptr);
  QV7200_CloseReader(reader);
}

TEST_F(RegistryTest, FreeMemoryAcceptsNullAndLibraryBlocks) {
  EXPECT_EQ(QV7200_FreeMemory(nullptr), 1u);
  EXPECT_EQ(QV8800_FreeMemory(nullptr), 1u);
  EXPECT_EQ(QV8800_FreeMemory(platform::HeapAlloc(16)), 1u);
  EXPECT_EQ(fake().liveBlocks, 0);
}

// Opens race with opens, and closes of one handle with each other.
TEST_F(RegistryTest, ConcurrentOpensTakeDistinctSlotsAndRacingClosesCloseOnce) {
  constexpr int kReaders = 8;
  for (int n = 0; n < kReaders; ++n) fake().AddDevice(PortPath(n));
  const int devicesBefore = fake().liveDevices;
  for (int round = 0; round < 20; ++round) {
    std::vector<QVReaderHandle> readers(kReaders);
    std::vector<std::thread> threads;
    for (int n = 0; n < kReaders; ++n) {
      threads.emplace_back([&readers, n] { readers[n] = QV7200_OpenReader(PortPath(n).c_str()); });
    }
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    for (QVReaderHandle reader : readers) ASSERT_NE(reader, nullptr);

    std::vector<std::atomic<std::uint32_t>> closes(kReaders);
    for (int n = 0; n < 2 * kReaders; ++n) {
      threads.emplace_back([&, n] { closes[n / 2] += QV7200_CloseReader(readers[n / 2]); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int n = 0; n < kReaders; ++n) EXPECT_EQ(closes[n], 1u) << "reader " << n;
  }
  EXPECT_EQ(fake().liveDevices, devicesBefore);
}

}  // namespace
}  // namespace qv::testing
