#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(RegistryTest, ClosedSlotIsTheNextOnesToTake) {
  QVReaderHandle first = Open(PortPath(1).c_str());
  QVReaderHandle second = Open(PortPath(2).c_str());
  ASSERT_EQ(QV7200_CloseReader(first), 1u);
  QVReaderHandle third = Open(PortPath(3).c_str());
  ReaderRegistry& registry = ReaderRegistry::Instance();
  EXPECT_EQ(registry.Reserve(), 2u);  // slots 0 (third) and 1 (second) are taken
  registry.CancelReservation(2);
  QV7200_CloseReader(third);
  QV7200_CloseReader(second);
  EXPECT_EQ(registry.Reserve(), 0u);
  registry.CancelReservation(0);
}

TEST_F(RegistryTest, StaleHandleNeverReachesALaterReader) {
  // Close and reopen more readers than the registry holds: no new reader takes the address of
  // one closed before it, so every stale handle keeps failing.
  std::vector<QVReaderHandle> closed;
  for (int round = 0; round < 12; ++round) {
    QVReaderHandle reader = Open(PortPath(round % 3).c_str());
    for (QVReaderHandle stale : closed) ASSERT_NE(reader, stale) << "round " << round;
    ASSERT_EQ(QV7200_CloseReader(reader), 1u);
    closed.push_back(reader);
  }
  for (QVReaderHandle stale : closed) {
    EXPECT_EQ(QV7200_EnterPowerDown(stale), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  }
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

// Opens race with opens, and closes of one handle with each other. (A close never races with an
// open here: a handle is an address, so a new reader may take the address of one just closed.)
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
