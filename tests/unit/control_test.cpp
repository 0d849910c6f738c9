// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "closing_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Frame;
using fake::SerialReply;

// Checks the information, serial number, power-down and field exports of both reader families,
// down to the bytes they send. A test opens readers with OpenTracked, scripts a reply with Answer,
// makes the call, then compares the result, the last error code and the frames recorded as
// written. The reply has to be scripted before the call, because the fake device queues its answer
// while the frame is being written. With nothing scripted, a device that is not silent answers by
// itself.
class ControlTest : public ClosingReaderTest {
 protected:
  // The next frame written to the serial reader is answered with `status` and `data`.
  void Answer(std::uint8_t status, const Bytes& data = {}) {
    Device(kSerialPath).script.push_back(SerialReply(Frame(status, data)));
  }
  std::vector<Bytes> Written() { return Device(kSerialPath).written; }
};

// Each byte is one more than the byte before it, wrapping after 0xFF, so a shifted or swapped copy
// shows up. Counting(3) is 41 42 43.
Bytes Counting(std::size_t count, std::uint8_t first = 0x41) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// A request is the command byte, the number of data bytes and the data. Only a field mode of
// exactly 1 sends data byte 1; 2, 0xFFFFFFFF and 0x101 send 0, so the whole 32-bit value is
// compared and not its low byte.
TEST_F(ControlTest, EachOperationSendsItsFixedRequest) {
  QVReaderHandle qv7200 = OpenTracked(kSerialPath);
  QVReaderHandle qv8800 = OpenTracked(kUsbPath, "QV8800");
  struct Case {
    const char* name;
    QVReaderHandle reader;
    const char* path;
    std::function<void(QVReaderHandle)> call;
    Bytes wire;
  };
  const Case cases[] = {
      {"7200 info", qv7200, kSerialPath, [](auto r) { QV7200_GetReaderInfo(r, nullptr); }, {0, 0}},
      {"8800 info", qv8800, kUsbPath, [](auto r) { QV8800_GetReaderInfo(r, nullptr); }, {0, 0}},
      {"8800 serial",
       qv8800,
       kUsbPath,
       [](auto r) { QV8800_GetReaderSerialNo(r, nullptr); },
       {0x0C, 0}},
      {"7200 power-down", qv7200, kSerialPath, [](auto r) { QV7200_EnterPowerDown(r); }, {1, 0}},
      {"8800 power-down", qv8800, kUsbPath, [](auto r) { QV8800_EnterPowerDown(r); }, {1, 0}},
      {"field mode 1", qv7200, kSerialPath, [](auto r) { QV7200_SwitchRFField(r, 1); }, {2, 1, 1}},
      {"field mode 0", qv7200, kSerialPath, [](auto r) { QV7200_SwitchRFField(r, 0); }, {2, 1, 0}},
      {"field mode 2", qv8800, kUsbPath, [](auto r) { QV8800_SwitchRFField(r, 2); }, {2, 1, 0}},
      {"field mode -1",
       qv7200,
       kSerialPath,
       [](auto r) { QV7200_SwitchRFField(r, 0xFFFFFFFF); },
       {2, 1, 0}},
      {"field mode 0x101 (low byte 1)",
       qv8800,
       kUsbPath,
       [](auto r) { QV8800_SwitchRFField(r, 0x101); },
       {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check below compares the whole list of frames, so frames of earlier cases must go first;
    // a second frame from the same call would fail it too.
    Device(c.path).written.clear();
    c.call(c.reader);
    EXPECT_EQ(Device(c.path).written, std::vector<Bytes>{c.wire});
  }
}

TEST_F(ControlTest, ReaderInfoCopiesThirteenBytesAndZeroesTheLast) {
  QVReaderHandle reader = OpenTracked(kSerialPath);
  const Bytes reply = Counting(13, 0xF0);  // byte 12 is 0xFC, the record's byte 13 must be 0
  Answer(0, reply);
  ReaderInfo info;
  // The filler makes the zero in byte 13 provable: it can only have been stored by the call, since
  // the reply has just 13 bytes.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(QV7200_GetReaderInfo(reader, &info), 1u);
  Bytes record(reinterpret_cast<std::uint8_t*>(&info), reinterpret_cast<std::uint8_t*>(&info) + 14);
  EXPECT_EQ(record, fake::Join({reply, {0}}));
}

TEST_F(ControlTest, SerialNumberIsTheSixteenReplyBytes) {
  // Answer scripts the serial device only, so the QV8800 reader is opened on the serial path here.
  QVReaderHandle reader = OpenTracked(kSerialPath, "QV8800");
  Answer(0, Counting(16));
  ReaderSerialNo serial{};
  ASSERT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 1u);
  EXPECT_EQ(Bytes(serial.bytes, serial.bytes + 16), Counting(16));
}

// The reply is judged before the record pointer; every case costs exactly one exchange and leaves
// the caller's record as it was.
TEST_F(ControlTest, RecordQueriesCheckStatusThenLengthThenRecord) {
  struct Case {
    const char* name;
    // Chooses the export, and with it the one reply length that is accepted: 16 bytes for the
    // serial number, 13 for the information.
    bool serialQuery;
    std::uint8_t status;
    std::size_t length;
    bool nullRecord;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"info 12 bytes", false, 0, 12, false, QV_ERROR_GEN_FAILURE},
      {"info 14 bytes", false, 0, 14, false, QV_ERROR_GEN_FAILURE},
      {"info refused", false, 1, 13, false, QV_ERROR_GEN_FAILURE},
      {"info bad length beats null record", false, 0, 12, true, QV_ERROR_GEN_FAILURE},
      {"info null record after the exchange", false, 0, 13, true, QV_SEC_E_BUFFER_TOO_SMALL},
      {"serial 15 bytes", true, 0, 15, false, QV_ERROR_GEN_FAILURE},
      {"serial 17 bytes", true, 0, 17, false, QV_ERROR_GEN_FAILURE},
      {"serial refused beats null record", true, 2, 16, true, QV_ERROR_GEN_FAILURE},
      {"serial null record after the exchange", true, 0, 16, true, QV_SEC_E_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset empties the device table, so the reader of the previous case is closed while its
    // device is still there.
    CloseAll();
    fake().Reset();
    QVReaderHandle reader = OpenTracked(kSerialPath, "QV8800");
    Device(kSerialPath).script.push_back(SerialReply(Frame(c.status, Counting(c.length))));
    // Sixteen bytes are enough for either record, and the filler shows any byte that a failed
    // query stored.
    std::uint8_t record[16];
    std::memset(record, 0xEE, sizeof record);
    const std::uint32_t result =
        c.serialQuery
            ? QV8800_GetReaderSerialNo(
                  reader, c.nullRecord ? nullptr : reinterpret_cast<ReaderSerialNo*>(record))
            : QV8800_GetReaderInfo(reader,
                                   c.nullRecord ? nullptr : reinterpret_cast<ReaderInfo*>(record));
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.expected);
    EXPECT_EQ(Written().size(), 1u);
    EXPECT_EQ(Bytes(record, record + 16), Bytes(16, 0xEE));
  }
}

TEST_F(ControlTest, CommandsCountOnlyTheStatusByte) {
  QVReaderHandle reader = OpenTracked(kSerialPath);
  // The 40 data bytes have no use in a power-down reply; status 0 alone makes the call succeed.
  Answer(0, Counting(40));
  EXPECT_EQ(QV7200_EnterPowerDown(reader), 1u);
  Answer(0, Counting(3));
  EXPECT_EQ(QV7200_SwitchRFField(reader, 1), 1u);
  Answer(5);
  EXPECT_EQ(QV7200_EnterPowerDown(reader), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_GEN_FAILURE);
  Answer(0x7F);  // a status that asks for more of a request is still a refusal here
  EXPECT_EQ(QV7200_SwitchRFField(reader, 0), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_GEN_FAILURE);
}

TEST_F(ControlTest, LinkFailuresArePassedOnUnchanged) {
  QVReaderHandle reader = OpenTracked(kSerialPath, "QV8800");
  ReaderInfo info{};
  // Each write attempt takes one entry, and a failed write gets no reply. Four entries cover the
  // three calls that must report 22.
  Device(kSerialPath).writeErrors = {22, 22, 22, 22};
  EXPECT_EQ(QV8800_GetReaderInfo(reader, &info), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), 22u);
  EXPECT_EQ(QV8800_EnterPowerDown(reader), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), 22u);
  Device(kSerialPath).silent = true;
  EXPECT_EQ(QV8800_SwitchRFField(reader, 1), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), 22u);
  // The write now succeeds, but the silent device sends nothing, so the failure moves to the read.
  Device(kSerialPath).writeErrors.clear();
  // The null record is not what gets reported: the missing reply is noticed before the record
  // pointer is looked at.
  EXPECT_EQ(QV8800_GetReaderSerialNo(reader, nullptr), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_READ_FAULT);
}

TEST_F(ControlTest, HandlesOfTheOtherFamilyAreRefusedAndNothingIsSent) {
  QVReaderHandle qv7200 = OpenTracked(kSerialPath);
  QVReaderHandle qv8800 = OpenTracked(kUsbPath, "QV8800");
  ReaderInfo info{};
  ReaderSerialNo serial{};
  const std::function<std::uint32_t()> calls[] = {
      [&] { return QV7200_GetReaderInfo(qv8800, &info); },
      [&] { return QV7200_EnterPowerDown(qv8800); },
      [&] { return QV7200_SwitchRFField(qv8800, 1); },
      [&] { return QV8800_GetReaderInfo(qv7200, &info); },
      [&] { return QV8800_GetReaderSerialNo(qv7200, &serial); },
      [&] { return QV8800_EnterPowerDown(qv7200); },
      [&] { return QV8800_SwitchRFField(qv7200, 1); },
      [&] { return QV8800_SwitchRFField(nullptr, 1); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  }
  // The handle check comes before any traffic, so neither device has received a frame.
  EXPECT_TRUE(fake().AllWritten().empty());
}

}  // namespace
}  // namespace qv::testing
