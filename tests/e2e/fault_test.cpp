// SPDX-License-Identifier: MIT
// Every fault of the emulator, armed in the middle of a session on both transports: the call it
// hits fails with its code within a bound, the next calls get their own replies (never an earlier
// exchange's), and the reader closes and opens again.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "emulator_fixture.h"

namespace e2e {
namespace {

using qvemu::FaultKind;
using qvemu::Transport;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV8800", "name": "r8800", "transports": ["serial", "usb"],
   "serial_number": "QV8800-000012345",
   "field": [{"name": "pallet", "type": "qtag", "id": "0A0B0C0D", "signal": 212,
              "bands": {"0": "01020304", "3": "DEADBEEF"}}]}
]})";

const Bytes kSerialNumber = {'Q', 'V', '8', '8', '0', '0', '-', '0',
                             '0', '0', '0', '1', '2', '3', '4', '5'};
// The full-band record of the one tag.
const Bytes kFullBand = {0x0A, 0x0B, 0x0C, 0x0D, 212,          // id, signal
                         2,                                    // bands that hold data
                         0,    4,    1,    2,    3,    4,      // band 0
                         3,    4,    0xDE, 0xAD, 0xBE, 0xEF};  // band 3

constexpr std::uint32_t kErrorIoDevice = 1117;   // ERROR_IO_DEVICE
constexpr std::uint32_t kErrorBrokenPipe = 109;  // ERROR_BROKEN_PIPE

// How long a call waits for a reply that does not come: the 2000 ms wait of a USB read, or the
// serial working time-outs of a 2-byte header read (2 x 100 ms + 2000 ms).
milliseconds GiveUpTime(Transport transport) {
  return milliseconds(transport == Transport::kUsb ? 2000 : 2200);
}

struct Fault {
  const char* name;
  FaultKind kind;
  std::vector<std::uint32_t> serialCodes;  // what the hit call fails with, per transport
  std::vector<std::uint32_t> usbCodes;
  seconds bound;      // generous: a loaded machine, never a measure of speed
  bool linkSurvives;  // false: the device is gone until the reader is opened again
};

// A garbled header can announce up to 255 bytes that never come: on a serial line that read
// waits 100 ms a byte plus 2000 ms, so its bound is wider.
const Fault kFaults[] = {
    {"Drop", FaultKind::kDrop, {QV_ERROR_READ_FAULT}, {QV_WAIT_TIMEOUT}, seconds(15), true},
    {"Truncate", FaultKind::kTruncate, {QV_ERROR_READ_FAULT}, {QV_WAIT_TIMEOUT}, seconds(15), true},
    // The reply comes 500 ms after the call has given up on it, while the next call is under way.
    {"Delay", FaultKind::kDelay, {QV_ERROR_READ_FAULT}, {QV_WAIT_TIMEOUT}, seconds(15), true},
    {"Garbage",
     FaultKind::kGarbage,
     {QV_ERROR_READ_FAULT, QV_ERROR_GEN_FAILURE},
     {QV_WAIT_TIMEOUT, QV_ERROR_GEN_FAILURE},
     seconds(45),
     true},
    {"Silent", FaultKind::kSilent, {QV_ERROR_READ_FAULT}, {QV_WAIT_TIMEOUT}, seconds(15), true},
    // A hung-up terminal fails its reads as an unplugged port does; a driver socket closed
    // after taking the request is a broken pipe to the reply read and to every later call.
    {"Hangup", FaultKind::kHangup, {kErrorIoDevice}, {kErrorBrokenPipe}, seconds(15), false},
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

using Param = std::tuple<Fault, Transport>;

class FaultE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Param> {
 protected:
  FaultE2eTest() : EmulatorTest(kScenario) {}

  const Fault& fault() const { return std::get<0>(GetParam()); }
  Transport transport() const { return std::get<1>(GetParam()); }

  void Arm() {
    const milliseconds delay = fault().kind == FaultKind::kDelay
                                   ? GiveUpTime(transport()) + milliseconds(500)
                                   : milliseconds(0);
    emulator_.injectFault("r8800", fault().kind, delay);
  }

  // The serial number, exactly as the reader holds it.
  static void ExpectSerialNumber(QVReaderHandle reader) {
    ReaderSerialNo serial{};
    ASSERT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 1u) << QVLIB_GetLastError();
    EXPECT_EQ(Bytes(serial.bytes, serial.bytes + 16), kSerialNumber);
  }
  // The full-band record, exactly, and not the bytes of an earlier reply.
  static void ExpectFullBand(QVReaderHandle reader) {
    std::uint8_t data[256];
    std::uint32_t length = sizeof data;
    ASSERT_EQ(QV8800_GetQtagFullBand(reader, data, &length), 1u) << QVLIB_GetLastError();
    EXPECT_EQ(Bytes(data, data + length), kFullBand);
  }
};

TEST_P(FaultE2eTest, HitCallFailsInTimeAndTheNextCallsGetTheirOwnReplies) {
  QVReaderHandle reader = OpenReader("r8800", transport());
  ASSERT_NE(reader, nullptr);
  ExpectFullBand(reader);  // the session is under way before the fault

  Arm();
  ReaderSerialNo serial{};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 0u);
  const std::uint32_t code = QVLIB_GetLastError();
  EXPECT_LT(std::chrono::steady_clock::now() - started, fault().bound);
  const auto& codes = transport() == Transport::kSerial ? fault().serialCodes : fault().usbCodes;
  EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << "code " << code;
  if (fault().kind == FaultKind::kSilent) emulator_.injectFault("r8800", FaultKind::kNone);

  started = std::chrono::steady_clock::now();
  if (fault().linkSurvives) {
    ExpectFullBand(reader);
    ExpectSerialNumber(reader);
  } else {
    // A device that is gone says so with one code, the hit call's, until the reader is closed.
    ReaderInfo info{};
    EXPECT_EQ(QV8800_GetReaderInfo(reader, &info), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), code);
    EXPECT_EQ(QV8800_GetReaderSerialNo(reader, &serial), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), code);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, fault().bound);

  EXPECT_EQ(QV8800_CloseReader(reader), 1u);
  // The same path, or the new terminal a hung-up serial reader moved to.
  QVReaderHandle again = OpenReader("r8800", transport());
  ASSERT_NE(again, nullptr);
  ExpectSerialNumber(again);
  EXPECT_EQ(QV8800_CloseReader(again), 1u);
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Transport::kSerial ? "Serial" : "Usb");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultE2eTest,
                         ::testing::Combine(::testing::ValuesIn(kFaults), BothTransports()),
                         ParamName);

}  // namespace
}  // namespace e2e
