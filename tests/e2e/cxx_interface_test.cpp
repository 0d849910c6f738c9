// SPDX-License-Identifier: MIT
// The C++ interface against the emulator: ownership, errors and the Qtag queries. The card
// families' wrappers are exercised by qvtool, which is written on this interface.
#include <string>
#include <utility>
#include <vector>

#include "emulator_fixture.h"
#include "qvlib.hpp"

namespace e2e {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV8800", "name": "tags", "transports": ["usb", "serial"],
   "field": [{"name": "pallet", "type": "qtag", "id": "0A0B0C0D", "signal": 212,
              "bands": {"3": "DEADBEEF"}}]}
]})";

class CxxInterfaceTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  CxxInterfaceTest() : EmulatorTest(kScenario) {}
};

TEST_P(CxxInterfaceTest, ReaderIsClosedByItsLastOwnerOnly) {
  const std::string path = Path("tags", GetParam());
  QVReaderHandle handle = nullptr;
  {
    qv::Reader first(qv::Family::kQV8800, path);
    handle = first.handle();
    qv::Reader second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.handle(), handle);
    EXPECT_EQ(std::string(second.Info().model, 6), "QV8800");
  }
  // Closed: the handle is dead and the device can be opened again.
  ReaderInfo info{};
  EXPECT_EQ(QV8800_GetReaderInfo(handle, &info), 0u);
  qv::Reader again(qv::Family::kQV8800, path);
  again.SwitchRFField(true);  // the close switched it off
  EXPECT_EQ(again.GetQtagSingleBand(3),
            Bytes({0x0A, 0x0B, 0x0C, 0x0D, 212, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_P(CxxInterfaceTest, FailuresThrowTheCodeAndItsName) {
  const std::string path = Path("tags", GetParam());
  qv::Reader reader(qv::Family::kQV8800, path);
  try {
    qv::Reader second(qv::Family::kQV8800, path);  // held by `reader`
    FAIL() << "a second open of a held device succeeded";
  } catch (const qv::Error& error) {
    EXPECT_EQ(error.function(), "QV8800_OpenReader");
    EXPECT_NE(error.code(), 0u);
    EXPECT_STRNE(error.name(), "UNKNOWN_ERROR") << error.what();
  }
  reader.Close();
  try {
    qv::Reader other(qv::Family::kQV7200, path);  // the reader is a QV8800
    FAIL() << "a QV8800 opened as a QV7200";
  } catch (const qv::Error& error) {
    EXPECT_EQ(error.code(), QV_ERROR_INVALID_HANDLE);
    EXPECT_STREQ(error.name(), "ERROR_INVALID_HANDLE");
  }
}

TEST_P(CxxInterfaceTest, NoTagAnsweringIsAnEmptyResultNotAnError) {
  qv::Reader reader(qv::Family::kQV8800, Path("tags", GetParam()));
  reader.SwitchRFField(false);
  EXPECT_TRUE(reader.GetQtagFullBand().empty());
  reader.SwitchRFField(true);
  EXPECT_FALSE(reader.GetQtagFullBand().empty());
}

// What the call observer saw, as "function code".
std::vector<std::string> observedCalls;

void RecordCall(const char* function, std::uint32_t code) {
  observedCalls.push_back(std::string(function) + " " + std::to_string(code));
}

TEST_P(CxxInterfaceTest, ObserverSeesEveryCallWithItsCodeUntilRemoved) {
  const std::string path = Path("tags", GetParam());
  observedCalls.clear();
  qv::ObserveCalls(RecordCall);
  {
    qv::Reader reader(qv::Family::kQV8800, path);
    reader.Info();
    EXPECT_THROW(qv::Reader(qv::Family::kQV8800, path), qv::Error);  // held by `reader`
    reader.SwitchRFField(false);
    EXPECT_TRUE(reader.GetQtagFullBand().empty());  // "nothing there" is seen with its code
  }
  qv::ObserveCalls(nullptr);
  qv::Reader(qv::Family::kQV8800, path).Info();
  ASSERT_EQ(observedCalls.size(), 5u);
  EXPECT_EQ(observedCalls[0], "QV8800_OpenReader 0");
  EXPECT_EQ(observedCalls[1], "QV8800_GetReaderInfo 0");
  EXPECT_TRUE(observedCalls[2].starts_with("QV8800_OpenReader ")) << observedCalls[2];
  EXPECT_NE(observedCalls[2], "QV8800_OpenReader 0");
  EXPECT_EQ(observedCalls[3], "QV8800_SwitchRFField 0");
  EXPECT_EQ(observedCalls[4], "QV8800_GetQtagFullBand " + std::to_string(QV_SCARD_E_NO_SMARTCARD));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, CxxInterfaceTest, BothTransports(), TransportName);

}  // namespace
}  // namespace e2e
