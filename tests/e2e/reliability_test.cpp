// SPDX-License-Identifier: MIT
// What the library promises when the reader misbehaves: a late reply is never taken for the next
// command's, a reply longer than one exchange holds is never reported whole, and a silent driver
// fails each call within its time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"

namespace {

using qvemu::FaultKind;
using qvemu::Transport;
using Clock = std::chrono::steady_clock;

// One QV8800 with 40 tags in its field: its scan result is 1 + 40 * 7 = 281 bytes.
std::string Scenario() {
  std::string field;
  for (int n = 1; n <= 40; ++n) {
    char tag[160];
    std::snprintf(tag, sizeof tag,
                  R"(%s{"type": "qtag", "id": "%08X", "signal": %d, "bands": {"0": "0A0B"}})",
                  n == 1 ? "" : ", ", n, 100 + n);
    field += tag;
  }
  return R"({"readers": [{"family": "QV8800", "name": "r8800", "transports": ["serial", "usb"],
             "field": [)" +
         field + "]}]}";
}

class ReliabilityE2eTest : public e2e::EmulatorTest,
                           public ::testing::WithParamInterface<Transport> {
 protected:
  ReliabilityE2eTest() : EmulatorTest(Scenario().c_str()) {}

  // The reader's information record as bytes, empty when the query fails.
  static std::vector<std::uint8_t> Info(QVReaderHandle reader) {
    ReaderInfo info;
    if (QV8800_GetReaderInfo(reader, &info) != 1) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
    return {bytes, bytes + sizeof info};
  }
};

TEST_P(ReliabilityE2eTest, LateReplyIsNeverTakenForTheNextCommands) {
  QVReaderHandle reader = OpenReader("r8800", GetParam());
  ASSERT_NE(reader, nullptr);
  const std::vector<std::uint8_t> expected = Info(reader);
  ASSERT_FALSE(expected.empty());

  emulator_.injectFault("r8800", FaultKind::kDelay, std::chrono::milliseconds(2500));
  ReaderSerialNo serial;
  EXPECT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 0u);
  EXPECT_EQ(QVLIB_GetLastError(),
            GetParam() == Transport::kSerial ? QV_ERROR_READ_FAULT : QV_WAIT_TIMEOUT);
  // The serial number arrives while this query starts: it is drained, not taken for its reply.
  EXPECT_EQ(Info(reader), expected) << QVLIB_GetLastError();
  EXPECT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
}

TEST_P(ReliabilityE2eTest, ScanResultPastTheCapacityFailsAndLeavesNothingBehind) {
  QVReaderHandle reader = OpenReader("r8800", GetParam());
  ASSERT_NE(reader, nullptr);
  const std::vector<std::uint8_t> expected = Info(reader);
  std::vector<std::uint8_t> data(512, 0xEE);
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  EXPECT_EQ(QV8800_GetScanResult(reader, data.data(), &length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
  EXPECT_EQ(length, 0u);
  // What the reader still sent of the long reply does not reach the next calls.
  EXPECT_EQ(Info(reader), expected) << QVLIB_GetLastError();
  EXPECT_EQ(Info(reader), expected) << QVLIB_GetLastError();
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
}

TEST_P(ReliabilityE2eTest, SilentReaderFailsEachCallWithinItsBoundsAndRecovers) {
  QVReaderHandle reader = OpenReader("r8800", GetParam());
  ASSERT_NE(reader, nullptr);
  emulator_.injectFault("r8800", FaultKind::kSilent);
  for (int call = 0; call < 2; ++call) {
    const auto started = Clock::now();
    ReaderSerialNo serial;
    EXPECT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 0u);
    EXPECT_EQ(QVLIB_GetLastError(),
              GetParam() == Transport::kSerial ? QV_ERROR_READ_FAULT : QV_WAIT_TIMEOUT);
    // One wait for the reply, after the drain of the earlier failure on the second call.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  }
  emulator_.injectFault("r8800", FaultKind::kNone);
  ReaderSerialNo serial;
  EXPECT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 1u) << QVLIB_GetLastError();
  emulator_.injectFault("r8800", FaultKind::kSilent);
  const auto closing = Clock::now();
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(5));
}

// Threads exchanging on one reader while another starts and stops its scan and the main thread
// closes it: each call works or is refused as a closed handle, and nothing is used after the
// close (run under ASan and TSan in CI).
TEST_P(ReliabilityE2eTest, CloseDuringCallsAndScanChurnOnOtherThreadsEndsCleanly) {
  QVReaderHandle reader = OpenReader("r8800", GetParam());
  ASSERT_NE(reader, nullptr);
  std::atomic<bool> closed{false};
  std::atomic<int> refusedOtherwise{0};
  auto note = [&](std::uint32_t result) {
    if (result == 0 && QVLIB_GetLastError() != QV_SCARD_E_INVALID_HANDLE) ++refusedOtherwise;
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n) {
    threads.emplace_back([&] {
      ReaderInfo info;
      while (!closed) note(QV8800_GetReaderInfo(reader, &info));
    });
  }
  threads.emplace_back([&] {
    for (bool start = true; !closed; start = !start) {
      note(start ? QV8800_ScanCard(reader, 1, 2, nullptr) : QV8800_StopScanCard(reader));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
  closed = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refusedOtherwise.load(), 0);
  // The device was released: the reader opens again at once.
  QVReaderHandle again = OpenReader("r8800", GetParam());
  EXPECT_EQ(QV8800_CloseReader(again), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReliabilityE2eTest, e2e::BothTransports(), e2e::TransportName);

}  // namespace
