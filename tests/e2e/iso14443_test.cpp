// SPDX-License-Identifier: MIT
// ISO 14443 cards against the emulator over both transports: listing, halt and wake-up, two
// connected cards taking turns, a card taken out mid-connection, a card ended under another
// thread's APDUs, and APDUs relayed to vicc.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"
#include "qvemu/vicc_card.h"

namespace e2e {
namespace {

using qvemu::Transport;
using Bytes = std::vector<std::uint8_t>;

// Two type A cards (the small frame size of "beta" cuts long commands into pieces) and a type B
// card. Each answers a READ BINARY with bytes of its own.
constexpr const char* kScenario = R"({"readers": [
  {"family": "QV7200", "name": "r7200", "transports": ["usb", "serial"],
   "field": [
     {"name": "alpha", "type": "iso14443a", "uid": "04A1A2A3A4A5A6", "frame_size": 64,
      "apdu": {"responses": {"00B0000004": "A1A1A1A19000"}, "default": "6A82"}},
     {"name": "beta", "type": "iso14443a", "uid": "08B1B2B3", "frame_size": 16,
      "apdu": {"responses": {"00B0000004": "B2B2B2B29000",
        "00D600001E000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D": "9000"},
       "default": "6D00"}},
     {"name": "gamma", "type": "iso14443b", "uid": "C1C2C3C4", "application_data": "00000000",
      "apdu": {"responses": {}, "default": "9000"}}
   ]}
]})";

const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x04};

// The UID (or PUPI) of a listed card.
Bytes Uid(const CardInfo& info) {
  return Bytes(info.uid, info.uid + info.uidLength);
}

class CardE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  CardE2eTest() : EmulatorTest(kScenario) {}
  void SetUp() override {
    EmulatorTest::SetUp();
    reader_ = OpenReader("r7200", GetParam());
  }
  void TearDown() override {
    if (reader_ != nullptr) {
      EXPECT_EQ(QV7200_CloseReader(reader_), 1u);
    }
    EmulatorTest::TearDown();
  }

  // Lists one card of `flags` with `mode` and returns its record, or one of type 0 when none.
  CardInfo List(std::uint32_t flags, std::uint32_t mode = 0) {
    CardInfo info{};
    if (QV7200_ListCard(reader_, flags, &info, mode) != 1) info = CardInfo{};
    return info;
  }
  // Lists the next type A card and connects it under `slot`.
  QVCardHandle ListAndConnect(std::uint8_t slot) {
    CardInfo info = List(1);
    QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
    EXPECT_NE(card, nullptr) << QVLIB_GetLastError();
    return card;
  }
  // Sends `apdu` and returns the response, empty on failure (the code is then the last error).
  static Bytes Transmit(QVCardHandle card, const Bytes& apdu) {
    std::uint8_t response[300];
    std::uint32_t length = sizeof response;
    if (QV7200_TransmitAPDU(card, apdu.data(), static_cast<std::uint32_t>(apdu.size()), response,
                            &length) != 1) {
      return {};
    }
    return Bytes(response, response + length);
  }

  QVReaderHandle reader_ = nullptr;
};

TEST_P(CardE2eTest, ListingFindsTypeAFirstAndHaltLetsTheNextCardBeFound) {
  CardInfo info = List(3);
  EXPECT_EQ(info.type, 0x10);
  EXPECT_EQ(Uid(info), (Bytes{0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
  // Not halted, the card found keeps silent at the next search, and the other one answers; the
  // search after finds the first again.
  CardInfo beta = List(1);
  EXPECT_EQ(Uid(beta), (Bytes{0x08, 0xB1, 0xB2, 0xB3}));
  EXPECT_EQ(Uid(List(1)), Uid(info));
  ASSERT_EQ(QV7200_HaltCard(reader_, &info), 1u) << QVLIB_GetLastError();

  EXPECT_EQ(Uid(List(3)), Uid(beta));
  ASSERT_EQ(QV7200_HaltCard(reader_, &beta), 1u);

  CardInfo none{};
  EXPECT_EQ(QV7200_ListCard(reader_, 1, &none, 0), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);

  // With both type A cards asleep, the type B card answers.
  CardInfo gamma = List(3);
  EXPECT_EQ(gamma.type, 0x60);
  EXPECT_EQ(Uid(gamma), (Bytes{0xC1, 0xC2, 0xC3, 0xC4}));
  EXPECT_EQ(QV7200_HaltCard(reader_, &gamma), 1u);
  EXPECT_EQ(List(2).type, 0);

  // A wake-up finds halted cards again, the first to enter the field first.
  EXPECT_EQ(Uid(List(1, 1)), Uid(info));
  EXPECT_EQ(Uid(List(2, 1)), Uid(gamma));
}

// Two listings without a halt find two cards, and a connect takes the card that the last listing
// found, whatever record it is given: the hazard of an application that lists twice.
TEST_P(CardE2eTest, ConnectAfterTwoListingsTakesTheLastCardFound) {
  CardInfo alpha = List(1);
  const CardInfo beta = List(1);
  ASSERT_NE(Uid(alpha), Uid(beta));
  std::uint8_t slot = 0;
  QVCardHandle card = QV7200_ConnectCard(reader_, &alpha, &slot);
  ASSERT_NE(card, nullptr) << QVLIB_GetLastError();
  CardProperties props{};
  ASSERT_EQ(QV7200_QueryCardProperties(card, &props), 1u);
  EXPECT_EQ(Bytes(props.uid, props.uid + props.uidLength), Uid(beta));
  EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
}

TEST_P(CardE2eTest, TwoConnectedCardsTakeTurns) {
  std::uint8_t slotOfAlpha = 1;
  CardInfo alphaInfo = List(1);
  QVCardHandle alpha = QV7200_ConnectCard(reader_, &alphaInfo, &slotOfAlpha);
  ASSERT_NE(alpha, nullptr) << QVLIB_GetLastError();
  EXPECT_EQ(QVLIB_GetLastError(), 0u);
  // A card with an open link does not answer a search: the next one does.
  QVCardHandle beta = ListAndConnect(2);
  ASSERT_NE(beta, nullptr);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Transmit(alpha, kReadBinary), (Bytes{0xA1, 0xA1, 0xA1, 0xA1, 0x90, 0x00}));
    EXPECT_EQ(Transmit(beta, kReadBinary), (Bytes{0xB2, 0xB2, 0xB2, 0xB2, 0x90, 0x00}));
  }
  // A command longer than beta's frame goes in pieces; unknown commands get the default.
  Bytes update = {0x00, 0xD6, 0x00, 0x00, 0x1E};
  for (std::uint8_t i = 0; i < 0x1E; ++i) update.push_back(i);
  EXPECT_EQ(Transmit(beta, update), (Bytes{0x90, 0x00}));
  EXPECT_EQ(Transmit(alpha, {0x00, 0xA4, 0x04, 0x00}), (Bytes{0x6A, 0x82}));

  CardProperties props{};
  ASSERT_EQ(QV7200_QueryCardProperties(beta, &props), 1u);
  EXPECT_EQ(props.type, 0x10);
  EXPECT_EQ(props.cid, 2);
  EXPECT_EQ(Bytes(props.uid, props.uid + props.uidLength), (Bytes{0x08, 0xB1, 0xB2, 0xB3}));
  EXPECT_EQ(std::string(props.devicePath), Path("r7200", GetParam()));

  EXPECT_EQ(QV7200_DisconnectCard(alpha), 1u);
  EXPECT_EQ(Transmit(alpha, kReadBinary), Bytes{});
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  // The other card goes on, its state loaded again.
  EXPECT_EQ(Transmit(beta, kReadBinary), (Bytes{0xB2, 0xB2, 0xB2, 0xB2, 0x90, 0x00}));
  EXPECT_EQ(QV7200_DisconnectCard(beta), 1u);
  // Deselected cards are halted: only a wake-up finds them.
  EXPECT_EQ(List(1).type, 0);
  EXPECT_EQ(List(1, 1).type, 0x10);
}

// The reader's state of a link moves on with every exchange (its block number), so the library
// must load each card's state as the reader last had it: a copy kept from before the other
// card's turn would end the link with a protocol error. Commands of one, two and three pieces
// move the block number by different counts; searches in between suspend the loaded card.
TEST_P(CardE2eTest, AlternatingCardsEachGetTheirCurrentState) {
  QVCardHandle alpha = ListAndConnect(1);
  QVCardHandle beta = ListAndConnect(2);
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  Bytes twoPieces = {0x00, 0xD6, 0x00, 0x00, 0x0A};  // 15 bytes: two of beta's 12-byte pieces
  twoPieces.resize(15, 0xEE);
  Bytes threePieces = {0x00, 0xD6, 0x00, 0x00, 0x1E};
  for (std::uint8_t i = 0; i < 0x1E; ++i) threePieces.push_back(i);
  const Bytes alphaData = {0xA1, 0xA1, 0xA1, 0xA1, 0x90, 0x00};
  const Bytes betaData = {0xB2, 0xB2, 0xB2, 0xB2, 0x90, 0x00};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Transmit(alpha, kReadBinary), alphaData) << QVLIB_GetLastError();
    EXPECT_EQ(Transmit(beta, threePieces), (Bytes{0x90, 0x00})) << QVLIB_GetLastError();
    EXPECT_EQ(Transmit(alpha, kReadBinary), alphaData) << QVLIB_GetLastError();
    EXPECT_EQ(Transmit(beta, twoPieces), (Bytes{0x6D, 0x00})) << QVLIB_GetLastError();
    EXPECT_EQ(Transmit(beta, kReadBinary), betaData) << QVLIB_GetLastError();
    if (round % 2 == 0) {
      EXPECT_EQ(List(1).type, 0) << "both cards hold links";
    }
  }
  EXPECT_EQ(QV7200_DisconnectCard(alpha), 1u);
  EXPECT_EQ(Transmit(beta, kReadBinary), betaData);
  EXPECT_EQ(QV7200_DisconnectCard(beta), 1u);
}

// The reply to the read-back that saves a card's state as the reader switches to another card is
// lost: the read-back is asked again, so the first card's copy is current when it is loaded back
// (a stale copy would carry a block number the card takes for a protocol error).
TEST_P(CardE2eTest, LostStateReadBackAtASwitchLeavesNoStaleCopy) {
  QVCardHandle alpha = ListAndConnect(1);
  QVCardHandle beta = ListAndConnect(2);
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  const Bytes alphaData = {0xA1, 0xA1, 0xA1, 0xA1, 0x90, 0x00};
  const Bytes betaData = {0xB2, 0xB2, 0xB2, 0xB2, 0x90, 0x00};
  ASSERT_EQ(Transmit(alpha, kReadBinary), alphaData);
  ASSERT_EQ(Transmit(beta, kReadBinary), betaData);
  ASSERT_EQ(Transmit(alpha, kReadBinary), alphaData);
  emulator_.injectFault("r7200", qvemu::FaultKind::kDrop);  // alpha's read-back as beta is loaded
  EXPECT_EQ(Transmit(beta, kReadBinary), betaData) << QVLIB_GetLastError();
  EXPECT_EQ(Transmit(alpha, kReadBinary), alphaData) << QVLIB_GetLastError();
  EXPECT_EQ(Transmit(beta, kReadBinary), betaData) << QVLIB_GetLastError();
  EXPECT_EQ(QV7200_DisconnectCard(alpha), 1u);
  EXPECT_EQ(QV7200_DisconnectCard(beta), 1u);
}

TEST_P(CardE2eTest, CardTakenOutFailsInTransportThenReportsRemoved) {
  QVCardHandle card = ListAndConnect(0);
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(Transmit(card, kReadBinary).size(), 6u);
  emulator_.remove("r7200", "alpha");
  EXPECT_EQ(Transmit(card, kReadBinary), Bytes{});
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_UNRESPONSIVE_CARD);
  EXPECT_EQ(Transmit(card, kReadBinary), Bytes{});
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_REMOVED_CARD);
  // Another card still connects and works; the lost one is disconnected without trouble.
  QVCardHandle beta = ListAndConnect(0);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(Transmit(beta, kReadBinary).size(), 6u);
  EXPECT_EQ(QV7200_DisconnectCard(card), 1u);  // already replaced in its slot: ignored
  EXPECT_EQ(QV7200_DisconnectCard(beta), 1u);
}

// A card disconnected, or another card connected into its slot, on this thread while another
// thread sends it APDUs: every APDU gets that card's response or a clean SCARD_E_INVALID_HANDLE,
// never memory freed under it (the suite also runs under ASan and TSan).
TEST_P(CardE2eTest, CardEndedOnAnotherThreadFailsItsApdusCleanly) {
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "another card connected into the slot" : "disconnect");
    CardInfo info = List(1, 1);  // a wake-up: the first round's disconnect halts its card
    std::uint8_t slot = 3;
    QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
    ASSERT_NE(card, nullptr) << QVLIB_GetLastError();
    const Bytes expected = Transmit(card, kReadBinary);
    ASSERT_EQ(expected.size(), 6u);
    std::atomic<bool> ended{false};
    std::atomic<int> answered{0};
    std::thread sender([&] {
      for (;;) {
        const bool endedBefore = ended;
        const Bytes response = Transmit(card, kReadBinary);
        if (response.empty()) {
          EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
          return;
        }
        EXPECT_FALSE(endedBefore) << "an APDU went through on a card already ended";
        EXPECT_EQ(response, expected);
        ++answered;
      }
    });
    while (answered < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVCardHandle next = nullptr;
    if (reconnect) {
      next = ListAndConnect(3);  // the card connected there does not answer the search
    } else {
      EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
    }
    ended = true;
    sender.join();
    EXPECT_EQ(QV7200_DisconnectCard(next), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CardE2eTest, e2e::BothTransports(), e2e::TransportName);

// A reader that passes a card's response on whole: READ BINARY with Le 00 comes back as one
// reply of 256 data bytes and the status word.
std::string WholeResponseScenario() {
  std::string data;
  for (int i = 0; i < 256; ++i) {
    data += "0123456789ABCDEF"[i / 16];
    data += "0123456789ABCDEF"[i % 16];
  }
  return R"({"readers": [{"family": "QV7200", "name": "whole", "transports": ["usb", "serial"],
      "split_long_responses": false, "field": [{"type": "iso14443a", "uid": "04A1A2A3A4A5A6",
      "frame_size": 256, "apdu": {"responses": {"00B0000000": ")" +
         data + R"(9000"}, "default": "6A82"}}]}]})";
}

class WholeResponseE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  WholeResponseE2eTest() : EmulatorTest(scenario_.c_str()) {}
  inline static const std::string scenario_ = WholeResponseScenario();
};

TEST_P(WholeResponseE2eTest, AResponseOf256BytesAndTheStatusWordArrivesWhole) {
  QVReaderHandle reader = OpenReader("whole", GetParam());
  CardInfo info{};
  ASSERT_EQ(QV7200_ListCard(reader, 1, &info, 0), 1u);
  std::uint8_t slot = 0;
  QVCardHandle card = QV7200_ConnectCard(reader, &info, &slot);
  ASSERT_NE(card, nullptr) << QVLIB_GetLastError();

  const Bytes readAll = {0x00, 0xB0, 0x00, 0x00, 0x00};
  std::uint8_t response[300];
  std::uint32_t length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(card, readAll.data(), 5, response, &length), 1u)
      << QVLIB_GetLastError();
  ASSERT_EQ(length, 258u);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(response[i], i) << "byte " << i;
  EXPECT_EQ(response[256], 0x90);
  EXPECT_EQ(response[257], 0x00);

  length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(card, kReadBinary.data(), 5, response, &length), 1u)
      << "the link stays usable: " << QVLIB_GetLastError();
  EXPECT_EQ(Bytes(response, response + length), (Bytes{0x6A, 0x82}));
  QV7200_DisconnectCard(card);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeResponseE2eTest, e2e::BothTransports(),
                         e2e::TransportName);

// A type A card whose APDUs the emulator relays to vicc.
class ViccRelayE2eTest : public EmulatorTest, public ::testing::WithParamInterface<Transport> {
 protected:
  static void SetUpTestSuite() {
    vicc_ = new qvemu::ViccCard;
    started_ = vicc_->start();
    // Without vicc the tests are skipped; the scenario still has to be one the emulator takes.
    const std::string apdu =
        started_ ? R"({"relay": ")" + vicc_->relay() + R"("})" : R"({"responses": {}})";
    scenario_ = R"({"readers": [{"family": "QV7200", "name": "r7200",
      "transports": ["usb", "serial"], "field": [{"name": "relayed", "type": "iso14443a",
      "uid": "04112233445566", "apdu": )" +
                apdu + "}]}]}";
  }
  static void TearDownTestSuite() {
    delete vicc_;
    vicc_ = nullptr;
  }

  ViccRelayE2eTest() : EmulatorTest(scenario_.c_str()) {}
  void SetUp() override {
    EmulatorTest::SetUp();
    if (!started_) GTEST_SKIP() << vicc_->whyNot();
  }

  static inline qvemu::ViccCard* vicc_ = nullptr;
  static inline bool started_ = false;
  static inline std::string scenario_;
};

TEST_P(ViccRelayE2eTest, ApdusReachTheExternalCard) {
  QVReaderHandle reader = OpenReader("r7200", GetParam());
  CardInfo info{};
  ASSERT_EQ(QV7200_ListCard(reader, 1, &info, 0), 1u) << QVLIB_GetLastError();
  std::uint8_t slot = 0;
  QVCardHandle card = QV7200_ConnectCard(reader, &info, &slot);
  ASSERT_NE(card, nullptr) << QVLIB_GetLastError();

  const std::uint8_t selectMf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  std::uint8_t response[64];
  std::uint32_t length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(card, selectMf, sizeof selectMf, response, &length), 1u)
      << QVLIB_GetLastError();
  EXPECT_EQ(Bytes(response, response + length), (Bytes{0x90, 0x00}));

  const std::uint8_t getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  Bytes challenges[2];
  for (Bytes& challenge : challenges) {
    length = sizeof response;
    ASSERT_EQ(QV7200_TransmitAPDU(card, getChallenge, sizeof getChallenge, response, &length), 1u)
        << QVLIB_GetLastError();
    ASSERT_EQ(length, 10u);
    EXPECT_EQ(Bytes(response + 8, response + 10), (Bytes{0x90, 0x00}));
    challenge.assign(response, response + 8);
  }
  EXPECT_NE(challenges[0], challenges[1]);  // the card's own random bytes, not a script
  EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
  EXPECT_EQ(QV7200_CloseReader(reader), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ViccRelayE2eTest, e2e::BothTransports(), e2e::TransportName);

}  // namespace
}  // namespace e2e
