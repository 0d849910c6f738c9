// SPDX-License-Identifier: MIT
// Opening and closing real readers of the emulator over both transports, and how the library
// copes with a reader that stays silent or hangs up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "emulator_fixture.h"

namespace {

using qvemu::FaultKind;
using qvemu::Transport;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["serial", "usb"]},
  {"family": "QV8800", "name": "r8800", "transports": ["serial", "usb"]}
]})";

class OpenE2eTest : public e2e::EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  OpenE2eTest() : EmulatorTest(kScenario) {}

  std::string FieldState(const std::string& reader) {
    return emulator_.command("@" + reader + " field");
  }
};

TEST_P(OpenE2eTest, OtherFamilyIsRefusedAndThePortOpensAgainAtOnce) {
  const std::string path = Path("r8800", GetParam());
  EXPECT_EQ(QV7200_OpenReader(path.c_str()), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_HANDLE);
  QVReaderHandle reader = QV8800_OpenReader(path.c_str());
  ASSERT_NE(reader, nullptr) << QVLIB_GetLastError();
  // The device is held exclusively while it is open.
  EXPECT_EQ(QV8800_OpenReader(path.c_str()), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), 5u);
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
}

TEST_P(OpenE2eTest, CloseSwitchesTheFieldOff) {
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(QV7200_SwitchRFField(reader, 1), 1u);
  EXPECT_NE(FieldState("r7200").find("field on"), std::string::npos) << FieldState("r7200");
  ASSERT_EQ(QV7200_CloseReader(reader), 1u);
  EXPECT_NE(FieldState("r7200").find("field off"), std::string::npos) << FieldState("r7200");
}

TEST_P(OpenE2eTest, SilentReaderFailsTheOpenAfterTheTimeOuts) {
  emulator_.injectFault("r7200", FaultKind::kSilent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenReaderQuietly("r7200", GetParam()), nullptr);
  // Serial: the synchronisation read ends after the port's time-outs. USB: the identity read's
  // 2000 ms wait runs out and the open reports the failed identity test.
  EXPECT_EQ(QVLIB_GetLastError(),
            GetParam() == Transport::kSerial ? QV_ERROR_READ_FAULT : QV_ERROR_INVALID_HANDLE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  emulator_.injectFault("r7200", FaultKind::kNone);
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

TEST_P(OpenE2eTest, HangUpMidSessionFailsTheCallWithoutHanging) {
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  ASSERT_NE(reader, nullptr);
  emulator_.injectFault("r7200", FaultKind::kHangup);
  ReaderInfo info;
  EXPECT_EQ(QV7200_GetReaderInfo(reader, &info), 0u);
  EXPECT_NE(QVLIB_GetLastError(), 0u);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
  // The emulated reader is served again (on a new terminal for a serial line).
  QVReaderHandle again = OpenReader("r7200", GetParam());
  EXPECT_EQ(QV7200_CloseReader(again), 1u);
}

// The reader's driver (the emulator) goes away between two calls: every later call fails at
// once with one code, the first call's, until the reader is closed.
TEST_P(OpenE2eTest, ReaderWhoseDriverIsGoneGivesOneCodeOnEveryCall) {
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  ASSERT_NE(reader, nullptr);
  emulator_.stop();
  ReaderInfo info;
  EXPECT_EQ(QV7200_GetReaderInfo(reader, &info), 0u);
  const std::uint32_t code = QVLIB_GetLastError();
  EXPECT_NE(code, 0u);
  const auto started = std::chrono::steady_clock::now();
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(QV7200_SwitchRFField(reader, 1), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), code) << "call " << call;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "not at once";
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenE2eTest, e2e::BothTransports(), e2e::TransportName);

}  // namespace
