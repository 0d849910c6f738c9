// SPDX-License-Identifier: MIT
// Card-presence scanning against the emulator: its driver's notification socket delivers what a
// tap in the field raises, and a reader on a pseudo-terminal scans with nothing to announce.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator_fixture.h"

namespace e2e {
namespace {

using qvemu::Transport;
using std::chrono::milliseconds;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "usb-7200", "transports": ["usb", "serial"],
   "spares": [{"name": "card-a", "type": "iso14443a", "uid": "04A1B2C3", "presence": 305419896}]},
  {"family": "QV8800", "name": "usb-8800", "transports": ["usb"],
   "spares": [{"name": "tag-a", "type": "qtag", "id": "CAFEF00D", "presence": 7,
               "bands": {"3": "DEADBEEF"}}]}
]})";

constexpr std::uint32_t kCardAPresence = 0x12345678;

// What the callback saw, and what it got from the exports it called on its reader.
struct Seen {
  void* reader;
  std::uint32_t value;
  std::uint32_t nestedResult;
};

struct Callbacks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;

  bool WaitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return seen.size() >= count; });
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void Record(const Seen& entry) {
    std::lock_guard lock(mutex);
    seen.push_back(entry);
    changed.notify_all();
  }
};

Callbacks& callbacks() {
  static Callbacks* instance = new Callbacks;
  return *instance;
}

// Reads the reader's information from inside the callback, on the scan thread.
void QVAPI OnQV7200Card(void* reader, std::uint32_t value) {
  ReaderInfo info{};
  callbacks().Record({reader, value, QV7200_GetReaderInfo(reader, &info)});
}

// Asks for the scan result from inside the callback, while the tag is still in the field.
void QVAPI OnQV8800Tag(void* reader, std::uint32_t value) {
  std::uint8_t result[64];
  std::uint32_t length = sizeof result;
  callbacks().Record({reader, value, QV8800_GetScanResult(reader, result, &length)});
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class ScanE2eTest : public EmulatorTest {
 protected:
  ScanE2eTest() : EmulatorTest(kScenario) {}
  void SetUp() override {
    EmulatorTest::SetUp();
    std::lock_guard lock(callbacks().mutex);
    callbacks().seen.clear();
  }
};

TEST_F(ScanE2eTest, TappedCardReachesTheCallbackWhichMayUseTheReader) {
  QVReaderHandle reader = OpenReader("usb-7200", Transport::kUsb);
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, OnQV7200Card), 1u) << QVLIB_GetLastError();
  emulator_.tap("usb-7200", "card-a", milliseconds(200));
  ASSERT_TRUE(callbacks().WaitFor(1));
  const Seen seen = callbacks().Snapshot().front();
  EXPECT_EQ(seen.reader, reader);
  EXPECT_EQ(seen.value, kCardAPresence);
  EXPECT_EQ(seen.nestedResult, 1u);
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

TEST_F(ScanE2eTest, QV8800CallbackMayAskForTheScanResult) {
  QVReaderHandle reader = OpenReader("usb-8800", Transport::kUsb);
  ASSERT_EQ(QV8800_ScanCard(reader, 3, 4, OnQV8800Tag), 1u) << QVLIB_GetLastError();
  emulator_.tap("usb-8800", "tag-a", milliseconds(1000));
  ASSERT_TRUE(callbacks().WaitFor(1));
  EXPECT_EQ(callbacks().Snapshot().front().value, 7u);
  EXPECT_EQ(callbacks().Snapshot().front().nestedResult, 1u);
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
}

TEST_F(ScanE2eTest, AfterStopOrCloseNoCallbackRunsAndTheDeviceIsFreeAgain) {
  QVReaderHandle reader = OpenReader("usb-7200", Transport::kUsb);
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, OnQV7200Card), 1u);
  ASSERT_EQ(QV7200_StopScanCard(reader), 1u);
  emulator_.tap("usb-7200", "card-a", milliseconds(100));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(callbacks().Snapshot().empty());

  // Closing a scanning reader ends its scan first; the device can be opened again at once.
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, OnQV7200Card), 1u);
  ASSERT_EQ(QV7200_CloseReader(reader), 1u);
  reader = OpenReader("usb-7200", Transport::kUsb);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(QV7200_SwitchRFField(reader, 1), 1u);  // the close switched it off
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, OnQV7200Card), 1u);
  emulator_.tap("usb-7200", "card-a", milliseconds(200));
  ASSERT_TRUE(callbacks().WaitFor(1));
  EXPECT_EQ(callbacks().Snapshot().size(), 1u);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

TEST_F(ScanE2eTest, ScanOnASerialReaderNeitherSpinsNorBlocksItsStop) {
  QVReaderHandle reader = OpenReader("usb-7200", Transport::kSerial);
  ASSERT_EQ(QV7200_ScanCard(reader, 1, 2, OnQV7200Card), 1u) << QVLIB_GetLastError();
  const double cpuBefore = CpuSeconds();
  std::this_thread::sleep_for(milliseconds(1000));
  // A scan thread retrying its refused notification request without pause would burn a core.
  EXPECT_LT(CpuSeconds() - cpuBefore, 0.5);
  EXPECT_EQ(QV7200_StopScanCard(reader), 1u);
  EXPECT_TRUE(callbacks().Snapshot().empty());
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

}  // namespace
}  // namespace e2e
