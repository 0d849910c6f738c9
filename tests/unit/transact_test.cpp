// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <thread>

#include "reader_fixture.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Frame;
using fake::Join;
using fake::SerialReply;
using fake::UsbReply;

// Bytes that rise by one from first and wrap after 255: Counting(7, 1) is 1 to 7. As the expected
// frames show, Exchange sends a payload counted up from 0 in the same way.
Bytes Counting(std::size_t count, std::uint8_t first = 0) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// The data bytes of the frames on `wire`, without their headers.
Bytes DataOf(const Bytes& wire) {
  Bytes data;
  for (std::size_t at = 0; at + 2 <= wire.size(); at += 2 + wire[at + 1]) {
    data.insert(data.end(), wire.begin() + static_cast<long>(at) + 2,
                wire.begin() + static_cast<long>(at) + 2 + wire[at + 1]);
  }
  return data;
}

// Adds to the reader fixture a reader stuck in an unfinished cancel. The tests script the fake
// device, run an exchange and check its result, the response and the device's record of writes and
// waits.
class TransactTest : public ReaderTest {
 protected:
  // A USB reader whose driver does not complete cancels, after an exchange that timed out.
  QVReaderHandle OpenWithOutstandingCancel() {
    QVReaderHandle reader = Open(kUsbPath);
    // Set ahead of the exchange, because it is that exchange's own time-out that issues the
    // cancel.
    Device(kUsbPath).cancelIgnored = true;
    Device(kUsbPath).script = {fake::Reply{}};
    LinkResponse response;
    EXPECT_EQ(Exchange(reader, 0x41, 0, response), QV_WAIT_TIMEOUT);
    return reader;
  }
};

// The purge has to come first, or bytes left from before could be read as the reply. 15 is the sum
// of the four PurgeComm flags (1 + 2 + 4 + 8), which abort and clear both directions.
TEST_F(TransactTest, EmptyRequestIsTwoBytesAfterPurge) {
  QVReaderHandle reader = Open(kSerialPath);
  Device(kSerialPath).script.push_back(SerialReply(Frame(0, {0xAB})));
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 9, 0, response), 0u);
  EXPECT_EQ(Device(kSerialPath).log.front(), "PurgeComm 15");
  EXPECT_EQ(Device(kSerialPath).written, std::vector<Bytes>{Bytes({9, 0})});
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.length, 1u);
  EXPECT_EQ(response.data[0], 0xAB);
}

// 255 is the most the one-byte length field can express, so this is the largest payload that needs
// no second frame.
TEST_F(TransactTest, RequestOf255BytesIsOneFrameWithBit7Clear) {
  QVReaderHandle reader = Open(kSerialPath);
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x15, 255, response), 0u);
  ASSERT_EQ(Device(kSerialPath).written.size(), 1u);
  EXPECT_EQ(Device(kSerialPath).written[0], Join({{0x15, 0xFF}, Counting(255)}));
}

// 256 bytes split into 255 and 1. Bit 7 marks a frame with more to follow, so command 0x15 goes
// out first as 0x95, and status 127 from the reader asks for the rest. The second frame carries
// the plain command, length 1 and the last payload byte, 0xFF.
TEST_F(TransactTest, SegmentedRequestWaitsForStatus127) {
  QVReaderHandle reader = Open(kSerialPath);
  fake::FakeDevice& device = Device(kSerialPath);
  device.script = {SerialReply(Frame(127, {1, 2, 3})), SerialReply(Frame(0, {4, 5, 6, 7}))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x15, 256, response), 0u);
  ASSERT_EQ(device.written.size(), 2u);
  EXPECT_EQ(device.written[0], Join({{0x95, 0xFF}, Counting(255)}));
  EXPECT_EQ(device.written[1], Bytes({0x15, 0x01, 0xFF}));
  // Data of both replies adds up.
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.length, 7u);
  EXPECT_EQ(Bytes(response.data, response.data + 7), Counting(7, 1));
}

// Status 0 in reply to the first segment is taken as the final answer: the exchange succeeds and
// returns that reply's one data byte.
TEST_F(TransactTest, SegmentedRequestAnsweredWithOtherStatusEndsEarly) {
  QVReaderHandle reader = Open(kSerialPath);
  Device(kSerialPath).script = {SerialReply(Frame(0, {9}))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x15, 256, response), 0u);
  EXPECT_EQ(Device(kSerialPath).written.size(), 1u);  // the last payload byte is never sent
  EXPECT_EQ(response.length, 1u);
}

// The two payload bytes fit one frame, so there is nothing to send when 127 asks for more. The
// exchange returns 0 and leaves it to the caller to look at the status.
TEST_F(TransactTest, Status127WithNothingLeftEndsWithoutError) {
  QVReaderHandle reader = Open(kSerialPath);
  Device(kSerialPath).script = {SerialReply(Frame(127))};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 3, 2, response), 0u);
  EXPECT_EQ(response.status, 127);
  EXPECT_EQ(Device(kSerialPath).written.size(), 1u);
}

// In replies too, bit 7 of the status byte announces another frame. The status reported is that of
// the last frame, here 0 and not the 0x81 before it, while the data of both frames is joined.
TEST_F(TransactTest, ContinuedReplyFramesAreGatheredInOrder) {
  for (const char* path : {kSerialPath, kUsbPath}) {
    SCOPED_TRACE(path);
    fake().Reset();
    QVReaderHandle reader = Open(path);
    const Bytes wire = Join({Frame(0x81, {1, 2, 3, 4}), Frame(0x00, {5, 6})});
    Device(path).script = {Device(path).usb ? UsbReply(wire) : SerialReply(wire)};
    LinkResponse response;
    ASSERT_EQ(Exchange(reader, 0x30, 0, response), 0u);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(Bytes(response.data, response.data + response.length), Counting(6, 1));
  }
}

// The header announces 5 bytes and 3 arrive. Those 3 stay in the response, so a caller must go by
// the result and not by the length.
TEST_F(TransactTest, SerialShortDataKeepsWhatCameAndFails) {
  QVReaderHandle reader = Open(kSerialPath);
  Device(kSerialPath).script = {SerialReply({0x00, 0x05, 1, 2, 3})};
  LinkResponse response;
  EXPECT_EQ(Exchange(reader, 0x30, 0, response), QV_ERROR_READ_FAULT);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.length, 3u);
}

// The status is stored once both header bytes are there; with one byte the 0x5A put in beforehand
// stays, whereas the length reads 0.
TEST_F(TransactTest, SerialSilentReaderIsReadFaultAndStatusUntouched) {
  QVReaderHandle reader = Open(kSerialPath);
  Device(kSerialPath).script = {SerialReply({0x00})};  // one byte of a header, then nothing
  LinkResponse response;
  response.status = 0x5A;
  EXPECT_EQ(Exchange(reader, 0x30, 0, response), QV_ERROR_READ_FAULT);
  EXPECT_EQ(response.status, 0x5A);
  EXPECT_EQ(response.length, 0u);
}

// A reply past the capacity is cut: the exchange fails with what fitted, reads the rest of the
// reply's frames off the line (their lengths say where it ends) and leaves the link in step, so
// the next exchange needs no drain. A USB read keeps a frame's leading pieces that fit, a serial
// read takes a frame's data whole or not at all.
TEST_F(TransactTest, ReplyPastCapacityIsCutAndItsRestReadOff) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint32_t serialLength;
    std::uint32_t usbLength;
  } cases[] = {
      // 281 data bytes, as a reader with 40 tags answers its scan result.
      {"cut at a frame's start", Join({Frame(0x80, Counting(200)), Frame(0x00, Counting(81))}), 200,
       200},
      {"cut inside a frame", Join({Frame(0x80, Counting(150)), Frame(0x00, Counting(150))}), 150,
       212},
      // 600 data bytes, as a reader with 60 ISO 15693 tags answers its inventory.
      {"frames after the cut one",
       Join({Frame(0x80, Counting(255)), Frame(0x80, Counting(255)), Frame(0x00, Counting(90))}),
       255, 255},
  };
  for (const Case& c : cases) {
    for (const char* path : {kSerialPath, kUsbPath}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << path);
      fake().Reset();
      QVReaderHandle reader = Open(path);
      fake::FakeDevice& device = Device(path);
      device.script = {device.usb ? UsbReply(c.wire) : SerialReply(c.wire),
                       device.usb ? UsbReply(Frame(0, {0x42})) : SerialReply(Frame(0, {0x42}))};
      LinkResponse response;
      EXPECT_EQ(Exchange(reader, 0x42, 0, response), QV_ERROR_MORE_DATA);
      const std::uint32_t length = device.usb ? c.usbLength : c.serialLength;
      ASSERT_EQ(response.length, length);
      const Bytes data = DataOf(c.wire);
      EXPECT_EQ(Bytes(response.data, response.data + length),
                Bytes(data.begin(), data.begin() + length));
      EXPECT_EQ(response.status, 0x00) << "the status of the reply's last frame";
      EXPECT_TRUE(device.input.empty() && device.messages.empty()) << "the rest is read off";

      // The next exchange starts at once: no drain, no time-out change, and its own reply.
      const std::size_t timeouts = device.timeoutsSet.size();
      LinkResponse next;
      ASSERT_EQ(Exchange(reader, 0x41, 0, next), 0u);
      EXPECT_EQ(device.written, (std::vector<Bytes>{{0x42, 0x00}, {0x41, 0x00}}));
      EXPECT_EQ(Bytes(next.data, next.data + next.length), Bytes{0x42});
      EXPECT_EQ(device.usbWaits, std::vector<std::uint32_t>(device.usbWaits.size(), 2000))
          << "no wait for a quiet line";
      EXPECT_EQ(device.timeoutsSet.size(), timeouts);
    }
  }
}

// Where the frames of a cut reply cannot be followed to their end, the exchange still reports the
// cut, and the next one drains the line before it sends anything.
TEST_F(TransactTest, CutReplyWhoseRestCannotBeFollowedLeavesTheLineToTheDrain) {
  const Bytes head = Frame(0x80, Counting(250));
  const Bytes cut = Frame(0x80, Counting(81));  // passes the capacity, read off whole
  struct Case {
    const char* name;
    const char* path;
    fake::Reply reply;
    std::uint32_t clockStep;
  } cases[] = {
      {"serial: the rest comes short", kSerialPath,
       SerialReply(Join({head, {0x00, 81}, Counting(40)})), 0},
      {"serial: a later header comes half", kSerialPath, SerialReply(Join({head, cut, {0x00}})), 0},
      {"usb: the rest never comes", kUsbPath, UsbReply(Join({head, {0x80, 81}, Counting(62)})), 0},
      {"the rest outlasts the drain's bound", kSerialPath,
       SerialReply(Join({head, cut, Frame(0x80, {1}), Frame(0x80, {2}), Frame(0x80, {3}),
                         Frame(0x80, {4}), Frame(0x80, {5}), Frame(0, {6})})),
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    QVReaderHandle reader = Open(c.path);
    fake::FakeDevice& device = Device(c.path);
    device.script = {c.reply};
    fake().clockStep = c.clockStep;
    LinkResponse response;
    EXPECT_EQ(Exchange(reader, 0x42, 0, response), QV_ERROR_MORE_DATA);
    EXPECT_EQ(response.length, 250u);
    fake().clockStep = 0;

    const std::size_t waits = device.usbWaits.size();
    const std::size_t timeouts = device.timeoutsSet.size();
    LinkResponse next;
    ASSERT_EQ(Exchange(reader, 0x41, 0, next), 0u);
    EXPECT_TRUE(device.input.empty() && device.messages.empty()) << "what was left is drained";
    if (device.usb) {
      ASSERT_GT(device.usbWaits.size(), waits);
      EXPECT_EQ(device.usbWaits[waits], 1000u) << "the drain waits for a quiet line";
    } else {
      EXPECT_EQ(device.timeoutsSet.size(), timeouts + 2) << "drain time-outs set and put back";
    }
  }
}

// Empty frames never fill the response, so the capacity can't stop this reply; a bound on the
// number of frames does. Of 1000 frames 257 are read, leaving 743.
TEST_F(TransactTest, EndlessContinuationFramesEndTheReply) {
  for (const char* path : {kSerialPath, kUsbPath}) {
    SCOPED_TRACE(path);
    fake().Reset();
    QVReaderHandle reader = Open(path);
    Bytes wire;
    for (int i = 0; i < 1000; ++i) wire.insert(wire.end(), {0x80, 0x00});
    Device(path).script = {Device(path).usb ? UsbReply(wire) : SerialReply(wire)};
    LinkResponse response;
    EXPECT_EQ(Exchange(reader, 0x30, 0, response), QV_ERROR_MORE_DATA);
    EXPECT_EQ(response.status, 0x80);
    EXPECT_EQ(response.length, 0u);
    // Counted in frames on both links: on USB a message holds one of these frames, on serial two
    // input bytes make one.
    const std::size_t unread =
        Device(path).usb ? Device(path).messages.size() : Device(path).input.size() / 2;
    EXPECT_EQ(unread, 1000u - 257u);
  }
}

// The header announces 100 bytes, more than the first read brings, so the exchange reads again
// until they are there. On USB, FlushFileBuffers takes the place of the purge.
TEST_F(TransactTest, UsbFrameAcrossTwoReads) {
  QVReaderHandle reader = Open(kUsbPath);
  const Bytes wire = Frame(0, Counting(100));
  Device(kUsbPath).script = {UsbReply(wire)};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x41, 0, response), 0u);
  EXPECT_EQ(Device(kUsbPath).log.front(), "FlushFileBuffers");
  EXPECT_EQ(response.length, 100u);
  EXPECT_EQ(Bytes(response.data, response.data + 100), Counting(100));
}

TEST_F(TransactTest, UsbSurplusBytesBeyondAnnouncedLengthAreCut) {
  QVReaderHandle reader = Open(kUsbPath);
  Device(kUsbPath).script = {fake::Reply{{{0x00, 0x03, 1, 2, 3, 0xEE, 0xEE}}}};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x41, 0, response), 0u);
  EXPECT_EQ(response.length, 3u);
}

TEST_F(TransactTest, UsbSilentReaderTimesOutAfter2000msAndCancels) {
  QVReaderHandle reader = Open(kUsbPath);
  Device(kUsbPath).script = {fake::Reply{}};
  LinkResponse response;
  EXPECT_EQ(Exchange(reader, 0x41, 0, response), QV_WAIT_TIMEOUT);
  EXPECT_EQ(Device(kUsbPath).usbWaits, std::vector<std::uint32_t>{2000});
  EXPECT_EQ(Device(kUsbPath).log.back(), "CancelIo");
  // The reader is still usable: the next exchange starts afresh.
  EXPECT_EQ(Exchange(reader, 0x41, 0, response), 0u);
}

// The first exchange gives up (no reply in time); the reader's late bytes arrive just as the
// next exchange starts, and must not be taken for its reply.
TEST_F(TransactTest, AfterAFailedExchangeTheLateReplyIsDrainedNotTaken) {
  struct Case {
    const char* path;
    fake::Reply first;
    std::uint32_t firstResult;
  } cases[] = {
      {kSerialPath, fake::Reply{}, QV_ERROR_READ_FAULT},
      {kUsbPath, fake::Reply{}, QV_WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " first result " << c.firstResult);
    fake().Reset();
    QVReaderHandle reader = Open(c.path);
    fake::FakeDevice& device = Device(c.path);
    const Bytes stale = Frame(0, Bytes(16, 0xA5));  // an old serial-number reply
    device.script = {c.first,
                     device.usb ? UsbReply(Frame(0, {0x42})) : SerialReply(Frame(0, {0x42}))};
    LinkResponse response;
    EXPECT_EQ(Exchange(reader, 0x0C, 0, response), c.firstResult);

    device.late = {device.usb ? UsbReply(stale) : SerialReply(stale)};
    LinkResponse next;
    ASSERT_EQ(Exchange(reader, 0x41, 0, next), 0u);
    EXPECT_EQ(next.length, 1u);
    EXPECT_EQ(next.data[0], 0x42);
    if (device.usb) {
      EXPECT_EQ(device.usbWaits.back(), 1000u) << "the drain waits for a quiet line";
    } else {
      // The drain runs under short time-outs and puts the working ones back.
      EXPECT_EQ(device.timeoutsSet.rbegin()[1].readTotalTimeoutConstant, 1000u);
      EXPECT_EQ(device.timeoutsSet.back().readTotalTimeoutConstant, 2000u);
    }

    // Once in step again, an exchange pays nothing: no drain, no time-out change.
    const std::size_t waits = device.usbWaits.size();
    const std::size_t timeouts = device.timeoutsSet.size();
    ASSERT_EQ(Exchange(reader, 0x41, 0, next), 0u);
    EXPECT_EQ(device.usbWaits.size(), waits);
    EXPECT_EQ(device.timeoutsSet.size(), timeouts);
  }
}

// A drain needs a quiet line to finish, and 5100 bytes of noise deny it one until its bound is
// passed. It then fails with a time-out, although a silent serial reader gives a read fault, and
// still puts the working time-out back.
TEST_F(TransactTest, ReaderThatNeverFallsQuietFailsTheDrainWithinItsBound) {
  QVReaderHandle reader = Open(kSerialPath);
  fake::FakeDevice& device = Device(kSerialPath);
  device.script = {fake::Reply{}};
  LinkResponse response;
  ASSERT_EQ(Exchange(reader, 0x30, 0, response), QV_ERROR_READ_FAULT);
  device.written.clear();
  device.late = {SerialReply(Bytes(255 * 20, 0x55))};  // noise that outlasts the drain's bound
  fake().clockStep = 1000;
  EXPECT_EQ(Exchange(reader, 0x30, 0, response), QV_WAIT_TIMEOUT);
  EXPECT_TRUE(device.written.empty()) << "nothing is sent while the link is out of step";
  EXPECT_EQ(device.timeoutsSet.back().readTotalTimeoutConstant, 2000u);
  // Still out of step, the next exchange drains again; with the noise gone it goes through.
  EXPECT_EQ(Exchange(reader, 0x30, 0, response), 0u);
  EXPECT_EQ(device.written.size(), 1u);
}

// A driver that does not complete a cancel keeps the reader's frame buffer and overlapped record:
// nothing reuses them, and every call fails at once until the operation has completed.
TEST_F(TransactTest, CancelThatNeverCompletesHoldsTheReaderUntilTheOperationEnds) {
  QVReaderHandle reader = OpenWithOutstandingCancel();
  fake::FakeDevice& device = Device(kUsbPath);
  EXPECT_EQ(device.usbWaits, (std::vector<std::uint32_t>{2000, 1000}));  // the cancel's wait too
  device.written.clear();
  // Twice, because the first refusal must not clear the hold: the driver has not finished the read
  // yet.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(QV7200_EnterPowerDown(reader), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_IO_INCOMPLETE);
  }
  EXPECT_TRUE(device.written.empty());
  EXPECT_EQ(device.usbWaits.size(), 2u) << "a refused call waits for nothing";

  // The driver at last completes the read; the reader drains and works again.
  fake::Deliver(kUsbPath, UsbReply(Frame(0, {0xEE})));
  device.cancelIgnored = false;
  EXPECT_EQ(QV7200_EnterPowerDown(reader), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(device.written, std::vector<Bytes>{Bytes({0x01, 0x00})});
}

// Closing succeeds even though a read is pending. The device is closed and the handle is refused
// from then on, but what the driver may still use is kept.
TEST_F(TransactTest, ReaderClosedWhileItsCancelIsOutstandingKeepsItsMemory) {
  QVReaderHandle reader = OpenWithOutstandingCancel();
  fake::FakeDevice& device = Device(kUsbPath);
  const int events = fake().liveEvents;
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
  EXPECT_FALSE(device.open);
  // The I/O event stays for the driver that may still signal it; the link lock goes.
  EXPECT_EQ(fake().liveEvents, events - 1);
  EXPECT_EQ(QV7200_EnterPowerDown(reader), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
}

// The first message is the header and 62 of the 100 bytes. A next read that brings nothing ends
// the exchange instead of being repeated for the other 38, and the 62 stay in the response.
TEST_F(TransactTest, UsbLaterReadWithNoBytesIsReadFault) {
  QVReaderHandle reader = Open(kUsbPath);
  Device(kUsbPath).script = {fake::Reply{{Join({{0x00, 100}, Counting(62)}), Bytes{}}}};
  LinkResponse response;
  EXPECT_EQ(Exchange(reader, 0x41, 0, response), QV_ERROR_READ_FAULT);
  EXPECT_EQ(response.length, 62u);
}

// One injected failure and what Exchange should make of it. inject is a plain function pointer, so
// its lambdas can't capture and get the device passed in.
struct FaultCase {
  const char* name;
  void (*inject)(fake::FakeDevice&);
  std::uint32_t expected;
  // False when the failure comes before the exchange resets the response, as with the purge.
  bool responseTouched;
};

// Codes injected as platform errors come back unchanged: 1117, 22, 995. The short write has no
// such code, so the exchange supplies the write fault itself when 1 of the 3 request bytes is
// counted as written.
TEST_F(TransactTest, PlatformFaultsEndTheExchangeWithTheirCode) {
  const FaultCase cases[] = {
      {"purge fails", [](fake::FakeDevice& d) { d.purgeErrors = {1117}; }, 1117, false},
      {"write fails to start", [](fake::FakeDevice& d) { d.writeErrors = {22}; }, 22, true},
      {"short write", [](fake::FakeDevice& d) { d.writeCounts = {1}; }, QV_ERROR_WRITE_FAULT, true},
      {"read fails to start", [](fake::FakeDevice& d) { d.readErrors = {995}; }, 995, true},
      {"completion fails", [](fake::FakeDevice& d) { d.resultErrors = {1117}; }, 1117, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    QVReaderHandle reader = Open(kSerialPath);
    c.inject(Device(kSerialPath));
    LinkResponse response;
    response.length = 0xDEAD;
    EXPECT_EQ(Exchange(reader, 0x30, 1, response), c.expected);
    EXPECT_EQ(response.length != 0xDEAD, c.responseTouched);
    // Every exit frees the link lock: the next exchange works.
    LinkResponse next;
    EXPECT_EQ(Exchange(reader, 0x30, 0, next), 0u);
  }
}

// A payload of 256 takes two frames with a reply between them, which is where another thread could
// slip in. Two threads of 200 exchanges give 800 frames.
TEST_F(TransactTest, ExchangesOfTwoThreadsNeverInterleave) {
  QVReaderHandle reader = Open(kSerialPath);
  constexpr int kRounds = 200;
  auto run = [&](std::uint8_t command) {
    for (int i = 0; i < kRounds; ++i) {
      LinkResponse response;
      EXPECT_EQ(Exchange(reader, command, 256, response), 0u);
    }
  };
  std::thread a(run, 0x21), b(run, 0x22);
  a.join();
  b.join();
  const std::vector<Bytes> frames = Device(kSerialPath).written;
  ASSERT_EQ(frames.size(), 4u * kRounds);
  for (std::size_t i = 0; i < frames.size(); i += 2) {
    // Clearing bit 7 of the first frame gives the second one's command: 0xA1 becomes 0x21. With
    // 0xA1 followed by 0xA2 the pair would not match.
    EXPECT_EQ(frames[i][0] & 0x7F, frames[i + 1][0]) << "frames of two exchanges interleaved";
  }
}

}  // namespace
}  // namespace qv::testing
