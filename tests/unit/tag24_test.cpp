// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>

#include "closing_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Frame;
using fake::SerialReply;

// Opens a QV8800 reader on the serial path before each test and scripts the replies of its fake
// device. The tests then check what a query returns, the last error it leaves, the length it
// stores and the bytes it puts in the caller's buffer.
class Tag24Test : public ClosingReaderTest {
 protected:
  // gtest calls just this override, so the base set-up runs only because it is called here, ahead
  // of the open.
  void SetUp() override {
    ClosingReaderTest::SetUp();
    reader_ = OpenTracked(kSerialPath, "QV8800");
  }
  void Answer(std::uint8_t status, const Bytes& data) {
    Device(kSerialPath).script.push_back(SerialReply(Frame(status, data)));
  }
  std::vector<Bytes> Written() { return Device(kSerialPath).written; }

  QVReaderHandle reader_ = nullptr;
};

const Bytes kTenBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The three queries share their copy-out: run the table through each of them.
using Query = std::function<std::uint32_t(QVReaderHandle, std::uint8_t*, std::uint32_t*)>;
// The lambda fixes the band at 3, which gives the single-band query the same signature as the
// other two.
const std::pair<const char*, Query> kQueries[] = {
    {"full band", QV8800_GetQtagFullBand},
    {"single band", [](auto r, auto d, auto l) { return QV8800_GetQtagSingleBand(r, 3, d, l); }},
    {"scan result", QV8800_GetScanResult},
};

TEST_F(Tag24Test, ReplyIsCopiedUpToTheCapacity) {
  struct Case {
    std::uint32_t capacity;
    std::uint32_t stored;
    std::uint32_t error;  // 0: success
  };
  const Case cases[] = {
      {16, 10, 0},
      {10, 10, 0},
      {4, 4, QV_SCARD_E_INSUFFICIENT_BUFFER},
      {0, 0, QV_SCARD_E_INSUFFICIENT_BUFFER},
  };
  for (const auto& [name, query] : kQueries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", capacity " + std::to_string(c.capacity));
      Answer(0, kTenBytes);
      Bytes buffer(16, 0xEE);
      std::uint32_t length = c.capacity;
      // The row before may have left an insufficient-buffer error; clearing it keeps a stale code
      // from failing a success row.
      QVLIB_SetLastError(0);
      EXPECT_EQ(query(reader_, buffer.data(), &length), c.error == 0 ? 1u : 0u);
      EXPECT_EQ(QVLIB_GetLastError(), c.error);
      EXPECT_EQ(length, c.stored);
      // With capacity 4 this is 1, 2, 3, 4 and then twelve 0xEE, so a write past the capacity
      // shows up as a lost filler byte.
      Bytes expected(kTenBytes.begin(), kTenBytes.begin() + c.stored);
      expected.resize(16, 0xEE);
      EXPECT_EQ(buffer, expected);
    }
  }
}

// A refusal, an empty answer and write error 22 end alike: the caller sees that there is no card,
// not the cause, and its length drops from 16 to 0.
TEST_F(Tag24Test, FailedOrEmptyReplyStoresNothingAndFindsNoTag) {
  for (const auto& [name, query] : kQueries) {
    SCOPED_TRACE(name);
    for (const auto& inject : std::vector<std::function<void()>>{
             [&] { Answer(1, kTenBytes); },  // refused
             [&] { Answer(0, {}); },         // accepted, but nothing found
             [&] { Device(kSerialPath).writeErrors = {22}; },
         }) {
      inject();
      Bytes buffer(16, 0xEE);
      std::uint32_t length = 16;
      EXPECT_EQ(query(reader_, buffer.data(), &length), 0u);
      EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(buffer, Bytes(16, 0xEE));
    }
  }
}

// 40 tags make a scan result of 281 bytes, more than one exchange holds: never a success.
TEST_F(Tag24Test, ReplyCutAtTheLinkCapacityFailsWithMoreDataAndStoresNothing) {
  for (const auto& [name, query] : kQueries) {
    SCOPED_TRACE(name);
    Device(kSerialPath)
        .script.push_back(
            SerialReply(fake::Join({Frame(0x80, Bytes(255, 0x11)), Frame(0, Bytes(26, 0x22))})));
    // The buffer has room for all 281 bytes, so the failure comes from the link and not from the
    // caller's capacity.
    Bytes buffer(300, 0xEE);
    std::uint32_t length = 300;
    EXPECT_EQ(query(reader_, buffer.data(), &length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer, Bytes(300, 0xEE));
  }
}

// Nothing is scripted and the results are ignored, since just the request bytes matter: command,
// payload length, payload.
TEST_F(Tag24Test, RequestsOnTheWire) {
  std::uint8_t buffer[8];
  std::uint32_t length = sizeof buffer;
  QV8800_GetQtagFullBand(reader_, buffer, &length);
  // The query overwrites the length with what it stored, so the room is set again before the next
  // call.
  length = sizeof buffer;
  QV8800_GetQtagSingleBand(reader_, 0x105, buffer, &length);  // only the low byte is sent
  length = sizeof buffer;
  QV8800_GetScanResult(reader_, buffer, &length);
  EXPECT_EQ(Written(), (std::vector<Bytes>{{0x41, 0}, {0x40, 1, 0x05}, {0x42, 0}}));
}

// The length keeps its 4 through the whole loop: these refusals, unlike a failed exchange, do not
// zero it.
TEST_F(Tag24Test, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  QVReaderHandle qv7200 = OpenTracked(kUsbPath, "QV7200");
  std::uint8_t buffer[4];
  std::uint32_t length = sizeof buffer;
  for (const auto& [name, query] : kQueries) {
    SCOPED_TRACE(name);
    EXPECT_EQ(query(qv7200, buffer, &length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(query(reader_, buffer, nullptr), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_PARAMETER);
    // A null buffer that claims room is refused rather than written through.
    EXPECT_EQ(query(reader_, nullptr, &length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(length, sizeof buffer);
  }
  EXPECT_TRUE(fake().AllWritten().empty());
}

// A null buffer is accepted when the length is 0. The length stays 0 rather than becoming 10, so
// it does not tell the caller what size is needed.
TEST_F(Tag24Test, NullBufferWithNoRoomOnlyReportsTheShortfall) {
  Answer(0, kTenBytes);
  std::uint32_t length = 0;
  EXPECT_EQ(QV8800_GetScanResult(reader_, nullptr, &length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace qv::testing
