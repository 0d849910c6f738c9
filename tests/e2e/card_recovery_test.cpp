// SPDX-License-Identifier: MIT
// A reply lost while a card is connected or in an APDU: after the failing call, disconnect ->
// list -> connect finds the card again and it answers, on both transports, for every fault of the
// emulator, with no field reset by the application. A hung-up device is opened again first.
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
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"],
   "field": [
     {"name": "alpha", "type": "iso14443a", "uid": "04A1A2A3A4A5A6",
      "apdu": {"responses": {"00B0000004": "A1A1A1A19000"}, "default": "6A82"}},
     {"name": "gamma", "type": "iso14443b", "uid": "C1C2C3C4", "application_data": "00000000",
      "apdu": {"responses": {"00B0000004": "C3C3C3C39000"}, "default": "6A82"}}
   ]}
]})";

const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x04};
constexpr std::uint32_t kTypeA = 0x01, kTypeB = 0x02, kWakeUp = 1;

struct Fault {
  const char* name;
  FaultKind kind;
};
const Fault kFaults[] = {{"Drop", FaultKind::kDrop},     {"Truncate", FaultKind::kTruncate},
                         {"Delay", FaultKind::kDelay},   {"Garbage", FaultKind::kGarbage},
                         {"Silent", FaultKind::kSilent}, {"Hangup", FaultKind::kHangup}};

// Where the reply is lost: in a connect, in an APDU, or in a connect into the slot of a connected
// card, whose link is to be ended first.
enum class Phase { kConnect, kApdu, kConnectIntoSlot };

struct Card {
  const char* name;
  std::uint32_t searchFlag;
  Bytes response;  // to READ BINARY
};
const Card kAlpha = {"TypeA", kTypeA, {0xA1, 0xA1, 0xA1, 0xA1, 0x90, 0x00}};
const Card kGamma = {"TypeB", kTypeB, {0xC3, 0xC3, 0xC3, 0xC3, 0x90, 0x00}};

using Param = std::tuple<Fault, Phase, Transport, Card>;

class CardRecoveryE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Param> {
 protected:
  CardRecoveryE2eTest() : EmulatorTest(kScenario) {}
  void SetUp() override {
    EmulatorTest::SetUp();
    reader_ = OpenReader("r7200", transport());
  }
  void TearDown() override {
    if (reader_ != nullptr) QV7200_CloseReader(reader_);
    EmulatorTest::TearDown();
  }

  FaultKind fault() const { return std::get<0>(GetParam()).kind; }
  Phase phase() const { return std::get<1>(GetParam()); }
  Transport transport() const { return std::get<2>(GetParam()); }
  const Card& card() const { return std::get<3>(GetParam()); }

  void Arm() {
    // Late enough that the call has given up on it (2000 ms on USB, 2200 ms on a serial line).
    emulator_.injectFault("r7200", fault(), milliseconds(2500));
  }
  // After the hit call: a silent reader speaks again, a hung-up device is opened again.
  void EndFault() {
    if (fault() == FaultKind::kSilent) emulator_.injectFault("r7200", FaultKind::kNone);
    if (fault() == FaultKind::kHangup) {
      EXPECT_EQ(QV7200_CloseReader(reader_), 1u);
      reader_ = OpenReader("r7200", transport());
    }
  }

  // Wakes and lists the card of `flag` and connects it under CID 1; null when either fails.
  QVCardHandle ListAndConnect(std::uint32_t flag, std::uint32_t& error) {
    CardInfo info{};
    if (QV7200_ListCard(reader_, flag, &info, kWakeUp) != 1) {
      error = QVLIB_GetLastError();
      return nullptr;
    }
    std::uint8_t slot = 1;
    QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
    error = QVLIB_GetLastError();
    return card;
  }
  static Bytes Transmit(QVCardHandle card) {
    std::uint8_t response[16];
    std::uint32_t length = sizeof response;
    if (QV7200_TransmitAPDU(card, kReadBinary.data(), 5, response, &length) != 1) return {};
    return Bytes(response, response + length);
  }

  // Wakes and lists the card of `flag`, then connects it under CID 1 with the fault armed.
  void ConnectUnderFault(std::uint32_t flag) {
    CardInfo info{};
    ASSERT_EQ(QV7200_ListCard(reader_, flag, &info, kWakeUp), 1u);
    Arm();
    std::uint8_t slot = 1;
    QVCardHandle lost = QV7200_ConnectCard(reader_, &info, &slot);
    // A garbled reply may still pass for an activation; the connection is then used no more.
    if (lost != nullptr) {
      EXPECT_EQ(QV7200_DisconnectCard(lost), 1u);
    }
    EndFault();
  }

  void FailOnceThenRecover() {
    const Card& card = this->card();
    std::uint32_t error = 0;
    if (phase() == Phase::kConnect) {
      ConnectUnderFault(card.searchFlag);
    } else if (phase() == Phase::kConnectIntoSlot) {
      QVCardHandle occupant = ListAndConnect(card.searchFlag, error);
      ASSERT_NE(occupant, nullptr) << error;
      ASSERT_EQ(Transmit(occupant), card.response);
      ConnectUnderFault(card.searchFlag == kTypeA ? kTypeB : kTypeA);
    } else {
      QVCardHandle connected = ListAndConnect(card.searchFlag, error);
      ASSERT_NE(connected, nullptr) << error;
      ASSERT_EQ(Transmit(connected), card.response);
      Arm();
      Transmit(connected);  // a garbled reply may pass for a response: no promise about it
      EndFault();
      EXPECT_EQ(QV7200_DisconnectCard(connected), 1u);
    }

    QVCardHandle again = ListAndConnect(card.searchFlag, error);
    ASSERT_NE(again, nullptr) << "the card is not found again: " << std::hex << error;
    EXPECT_EQ(Transmit(again), card.response);
    EXPECT_EQ(QV7200_DisconnectCard(again), 1u);
  }

  QVReaderHandle reader_ = nullptr;
};

TEST_P(CardRecoveryE2eTest, CardIsFoundAgainAfterALostReply) {
  FailOnceThenRecover();
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kConnect:
      return "InConnect";
    case Phase::kApdu:
      return "InApdu";
    case Phase::kConnectIntoSlot:
      return "InConnectIntoSlot";
  }
  return "";
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<3>(info.param).name) + std::get<0>(info.param).name +
         PhaseName(std::get<1>(info.param)) +
         (std::get<2>(info.param) == Transport::kSerial ? "Serial" : "Usb");
}

// Every fault with a type A card; a type B card (its own wake-up and activation) with the two
// ways a link is lost: a reply that does not come, and a device that hangs up. A card replaced in
// its slot while the reader is silent is found again too: its link end went unanswered.
INSTANTIATE_TEST_SUITE_P(Faults, CardRecoveryE2eTest,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Phase::kConnect, Phase::kApdu,
                                                              Phase::kConnectIntoSlot),
                                            BothTransports(), ::testing::Values(kAlpha)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(TypeB, CardRecoveryE2eTest,
                         ::testing::Combine(::testing::Values(kFaults[0], kFaults[5]),
                                            ::testing::Values(Phase::kConnect, Phase::kApdu),
                                            BothTransports(), ::testing::Values(kGamma)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(TypeBIntoSlot, CardRecoveryE2eTest,
                         ::testing::Combine(::testing::Values(kFaults[4]),
                                            ::testing::Values(Phase::kConnectIntoSlot),
                                            BothTransports(), ::testing::Values(kGamma)),
                         ParamName);

}  // namespace
}  // namespace e2e
