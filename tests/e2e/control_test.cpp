// SPDX-License-Identifier: MIT
// Reader control and the QV8800's Qtag queries against the emulator, over both transports.
#include <cstring>
#include <string>
#include <vector>

#include "emulator_fixture.h"

namespace e2e {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"], "version": 263},
  {"family": "QV8800", "name": "r8800", "transports": ["usb", "serial"], "version": 263,
   "serial_number": "QV8800-000012345",
   "field": [{"name": "pallet", "type": "qtag", "id": "0A0B0C0D", "signal": 212,
              "bands": {"0": "01020304", "3": "DEADBEEF"}}]}
]})";

class ControlE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  ControlE2eTest() : EmulatorTest(kScenario) {}
};

TEST_P(ControlE2eTest, BothFamiliesReportThemselvesAndSwitchTheirField) {
  QVReaderHandle qv7200 = OpenReader("r7200", GetParam());
  QVReaderHandle qv8800 = OpenReader("r8800", GetParam());
  ReaderInfo info{};
  ASSERT_EQ(QV7200_GetReaderInfo(qv7200, &info), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(std::string(info.model, 6), "QV7200");
  EXPECT_EQ(info.version, 263);
  EXPECT_EQ(info.zero, 0);
  ASSERT_EQ(QV8800_GetReaderInfo(qv8800, &info), 1u);
  EXPECT_EQ(std::string(info.model, 6), "QV8800");

  ReaderSerialNo serial{};
  ASSERT_EQ(QV8800_GetReaderSerialNo(qv8800, &serial), 1u);
  EXPECT_EQ(
      Bytes(serial.bytes, serial.bytes + 16),
      Bytes({'Q', 'V', '8', '8', '0', '0', '-', '0', '0', '0', '0', '1', '2', '3', '4', '5'}));

  EXPECT_EQ(QV7200_SwitchRFField(qv7200, 0), 1u);
  EXPECT_EQ(QV7200_SwitchRFField(qv7200, 1), 1u);
  EXPECT_EQ(QV8800_EnterPowerDown(qv8800), 1u);
  EXPECT_EQ(QV7200_EnterPowerDown(qv7200), 1u);
  // The next command wakes a reader from power-down.
  EXPECT_EQ(QV8800_GetReaderInfo(qv8800, &info), 1u);
  EXPECT_EQ(QV7200_CloseReader(qv7200), 1u);
  EXPECT_EQ(QV8800_CloseReader(qv8800), 1u);
}

TEST_P(ControlE2eTest, QtagQueriesHandTheRecordsOnAndFindNothingWithTheFieldOff) {
  QVReaderHandle reader = OpenReader("r8800", GetParam());
  std::uint8_t data[256];
  std::uint32_t length = sizeof data;
  ASSERT_EQ(QV8800_GetQtagSingleBand(reader, 3, data, &length), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Bytes(data, data + length),
            Bytes({0x0A, 0x0B, 0x0C, 0x0D, 212, 4, 0xDE, 0xAD, 0xBE, 0xEF}));

  length = sizeof data;
  ASSERT_EQ(QV8800_GetScanResult(reader, data, &length), 1u);
  EXPECT_EQ(Bytes(data, data + length), Bytes({1, 0x0A, 0x0B, 0x0C, 0x0D, 212, 0x09, 0x00}));

  length = 4;  // too small for the full-band record: its first bytes only
  EXPECT_EQ(QV8800_GetQtagFullBand(reader, data, &length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Bytes(data, data + length), Bytes({0x0A, 0x0B, 0x0C, 0x0D}));

  ASSERT_EQ(QV8800_SwitchRFField(reader, 0), 1u);
  length = sizeof data;
  EXPECT_EQ(QV8800_GetQtagFullBand(reader, data, &length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlE2eTest, e2e::BothTransports(), e2e::TransportName);

}  // namespace
}  // namespace e2e
