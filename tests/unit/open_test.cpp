// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "reader_fixture.h"
#include "reader/serial_setup.h"

namespace qv::testing {
namespace {

using fake::Bytes;
using fake::Frame;
using fake::IdentityData;
using fake::SerialReply;

// Follows opening and closing a reader through the exported functions, on a fake platform that
// logs the calls made on each device. A serial open sets up the port, exchanges a synchronisation
// frame and then asks for the identity; other paths go straight to the identity query. A test adds
// a device, optionally scripts replies or injects an error, and opens it. It then checks the
// last-error code, the log, and that a failed open leaves neither an open device nor an extra
// event.
class OpenTest : public ReaderTest {};

TEST_F(OpenTest, SerialOpenConfiguresSynchronisesThenIdentifies) {
  fake::FakeDevice& device = fake().AddDevice(kSerialPath);
  QVReaderHandle reader = QV7200_OpenReader(kSerialPath);
  ASSERT_NE(reader, nullptr);
  // The synchronisation frame 55 01 aa goes out under the 100 ms timeouts, and the 2000 ms ones
  // are set before the identity query 00 00. PurgeComm 15 combines the four abort and clear flags,
  // so each exchange starts with empty queues and stale bytes cannot pass for a reply.
  const std::vector<std::string> expected = {
      "CreateFileA",     "GetCommState",      "SetCommState",    "GetCommTimeouts",
      "SetCommTimeouts 100", "ClearCommBreak", "PurgeComm 15",   "WriteFile 55 01 aa",
      "GetCommTimeouts", "SetCommTimeouts 2000", "PurgeComm 15", "WriteFile 00 00"};
  EXPECT_EQ(device.log, expected);

  const platform::CommState& dcb = device.commState;
  EXPECT_EQ(dcb.baudRate, 57600u);
  EXPECT_EQ(dcb.byteSize, 8);
  EXPECT_EQ(dcb.parity, platform::kNoParity);
  EXPECT_EQ(dcb.stopBits, platform::kOneStopBit);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fParity || dcb.fNull);
  // One set of timeouts for the synchronisation and one for normal work. They differ in the read
  // interval (100 and 200) and the read constant (100 and 2000).
  ASSERT_EQ(device.timeoutsSet.size(), 2u);
  const platform::CommTimeouts& sync = device.timeoutsSet[0];
  const platform::CommTimeouts& working = device.timeoutsSet[1];
  EXPECT_EQ((std::vector<std::uint32_t>{sync.readIntervalTimeout, sync.readTotalTimeoutMultiplier,
                                        sync.readTotalTimeoutConstant,
                                        sync.writeTotalTimeoutMultiplier,
                                        sync.writeTotalTimeoutConstant}),
            (std::vector<std::uint32_t>{100, 100, 100, 50, 500}));
  EXPECT_EQ((std::vector<std::uint32_t>{
                working.readIntervalTimeout, working.readTotalTimeoutMultiplier,
                working.readTotalTimeoutConstant, working.writeTotalTimeoutMultiplier,
                working.writeTotalTimeoutConstant}),
            (std::vector<std::uint32_t>{200, 100, 2000, 50, 500}));
  EXPECT_EQ(ReaderOf(reader).isUsb, 0u);
  EXPECT_STREQ(ReaderOf(reader).path.get(), kSerialPath);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

TEST_F(OpenTest, PathsWithoutTheSerialPrefixAreUsbAndSkipSerialSetUp) {
  for (const char* path : {kUsbPath, "COM3"}) {
    SCOPED_TRACE(path);
    fake::FakeDevice& device = fake().AddDevice(path);
    QVReaderHandle reader = QV7200_OpenReader(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(device.log, (std::vector<std::string>{"CreateFileA", "FlushFileBuffers",
                                                    "WriteFile 00 00"}));
    EXPECT_EQ(ReaderOf(reader).isUsb, 1u);
    QV7200_CloseReader(reader);
  }
}

TEST_F(OpenTest, FamilyMustMatchTheIdentityAndDeviceIsFreedAgain) {
  fake().AddDevice(kUsbPath, "QV8800");
  EXPECT_EQ(QV7200_OpenReader(kUsbPath), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_HANDLE);
  EXPECT_EQ(Device(kUsbPath).log.back(), "CloseHandle");
  // The device that was just refused opens with the matching family, so the failed attempt did not
  // keep hold of it.
  QVReaderHandle reader = QV8800_OpenReader(kUsbPath);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReaderOf(reader).typeTag, 0x8CF65EAEu);
  // A refused close must leave the reader open, or the matching close below would fail.
  EXPECT_EQ(QV7200_CloseReader(reader), 0u);  // the other family's close refuses it
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
  EXPECT_EQ(fake().liveEvents, eventsAtStart_);
}

struct IdentityCase {
  const char* name;
  Bytes reply;
  bool opens;
};

TEST_F(OpenTest, IdentityTest) {
  Bytes shortRecord = IdentityData("QV7200");
  // Nine bytes of a valid record, one short of the minimum, so the length alone makes this case
  // fail.
  shortRecord.resize(9);
  // Version 0x100 has a low byte of 0, so the case passes only if the version is compared at its
  // full width. Version 6 is the last one refused and 7 the first one accepted.
  const IdentityCase cases[] = {
      {"version 6 fails", Frame(0, IdentityData("QV7200", 6)), false},
      {"version 7 passes", Frame(0, IdentityData("QV7200", 7)), true},
      {"version 256 passes", Frame(0, IdentityData("QV7200", 0x100)), true},
      {"status not 0 fails", Frame(1, IdentityData("QV7200")), false},
      {"other model fails", Frame(0, IdentityData("QV7201")), false},
      {"fewer than ten bytes fail", Frame(0, shortRecord), false},
      {"silent reader fails", Bytes{}, false},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    fake::FakeDevice& device = fake().AddDevice(kSerialPath);
    // The first reply answers the synchronisation and the second the identity query, so a failing
    // case fails on the identity.
    device.script = {SerialReply(Frame(0)), SerialReply(c.reply)};
    QVReaderHandle reader = QV7200_OpenReader(kSerialPath);
    EXPECT_EQ(reader != nullptr, c.opens);
    if (reader == nullptr) {
      EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_HANDLE);
      EXPECT_FALSE(device.open);
    }
    // After a failed open this passes null, which the close refuses with 0.
    QV7200_CloseReader(reader);
  }
}

TEST_F(OpenTest, SilentSerialReaderFailsTheSynchronisationBeforeIdentity) {
  fake::FakeDevice& device = fake().AddDevice(kSerialPath);
  device.silent = true;
  EXPECT_EQ(QV7200_OpenReader(kSerialPath), nullptr);
  // The read fault code tells this failure from a bad identity, which reports an invalid handle.
  // The synchronisation frame is the one thing written.
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_READ_FAULT);
  EXPECT_EQ(device.written, std::vector<Bytes>{Bytes({0x55, 0x01, 0xAA})});
  EXPECT_FALSE(device.open);
}

struct SetUpFault {
  const char* name;
  // A member pointer lets each row choose which of the device's error fields the loop sets.
  platform::Error fake::FakeDevice::*fault;
};

TEST_F(OpenTest, EveryFailingStepClosesTheDeviceAndReportsItsCode) {
  const SetUpFault faults[] = {
      {"GetCommState", &fake::FakeDevice::getCommStateError},
      {"SetCommState", &fake::FakeDevice::setCommStateError},
      {"GetCommTimeouts", &fake::FakeDevice::getTimeoutsError},
      {"SetCommTimeouts", &fake::FakeDevice::setTimeoutsError},
      {"ClearCommBreak", &fake::FakeDevice::clearBreakError},
  };
  for (const SetUpFault& f : faults) {
    SCOPED_TRACE(f.name);
    fake().Reset();
    fake::FakeDevice& device = fake().AddDevice(kSerialPath);
    // The injected code must come back unchanged through the last-error call. These steps all
    // first run before the synchronisation, so nothing may have been written.
    device.*f.fault = 1117;
    EXPECT_EQ(QV7200_OpenReader(kSerialPath), nullptr);
    EXPECT_EQ(QVLIB_GetLastError(), 1117u);
    EXPECT_FALSE(device.open);
    EXPECT_TRUE(device.written.empty());
    EXPECT_EQ(fake().liveEvents, eventsAtStart_);
  }
}

TEST_F(OpenTest, FailingEventCreationReportsItsCode) {
  for (int failing = 0; failing < 2; ++failing) {
    fake().Reset();
    fake::FakeDevice& device = fake().AddDevice(kSerialPath);
    // The list is used up one entry per event creation. {8} fails the first creation; {0, 8} lets
    // the first succeed and fails the second, so the event already created has to be released.
    fake().eventErrors = failing == 0 ? std::deque<platform::Error>{8}
                                      : std::deque<platform::Error>{0, 8};
    EXPECT_EQ(QV7200_OpenReader(kSerialPath), nullptr);
    EXPECT_EQ(QVLIB_GetLastError(), 8u);
    EXPECT_FALSE(device.open);
    EXPECT_EQ(fake().liveEvents, eventsAtStart_);
  }
}

TEST_F(OpenTest, HeldOrMissingDeviceFailsInTheOpenItself) {
  fake::FakeDevice& device = fake().AddDevice(kSerialPath);
  device.openError = 5;
  EXPECT_EQ(QV7200_OpenReader(kSerialPath), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), 5u);
  EXPECT_EQ(fake().liveEvents, eventsAtStart_);
  EXPECT_TRUE(device.written.empty());
  // No device was added under this path, so the open reports 2, unlike the 5 injected above.
  EXPECT_EQ(QV7200_OpenReader("\\\\.\\COM99"), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), 2u);
  EXPECT_EQ(QV7200_OpenReader(nullptr), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_PARAMETER);
}

TEST_F(OpenTest, CloseSwitchesTheFieldOffAfterCancellingAndBeforeClosing) {
  QVReaderHandle reader = Open(kSerialPath);
  ASSERT_EQ(QV7200_CloseReader(reader), 1u);
  // Pending requests are cancelled first, then the field-off frame 02 01 00 is sent while the
  // handle is still open to carry it.
  EXPECT_EQ(Device(kSerialPath).log,
            (std::vector<std::string>{"CancelIo", "PurgeComm 15", "WriteFile 02 01 00",
                                      "CloseHandle"}));
  EXPECT_EQ(QV7200_CloseReader(reader), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  EXPECT_FALSE(Device(kSerialPath).open);
}

}  // namespace
}  // namespace qv::testing
