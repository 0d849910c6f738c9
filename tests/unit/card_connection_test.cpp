// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "card_fixture.h"

namespace qv::testing {
namespace {

class CardConnectionTest : public CardTest {
 protected:
  // The stored protocol state of a connection.
  static Bytes StateOf(QVCardHandle card) {
    const CardConnection* connection = ConnectionOf(card);
    return Bytes(connection->protocolState, connection->protocolState + 5);
  }
};

TEST_F(CardConnectionTest, ConnectActivatesTheListedCardUnderTheRequestedCid) {
  List(kTypeARecord);
  ClearWritten();
  Answer(0, State(0x13, 0x03, 48, 0x44));
  const CardInfo info{0x10, {}, 4};
  std::uint8_t slot = 3;
  QVLIB_SetLastError(0xDEAD);
  QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), 0u);  // set to 0 on success
  EXPECT_EQ(Written(), (std::vector<Bytes>{{kActivate, 5, 0x13, 0xA1, 0xA2, 0xA3, 0xA4}}));
  EXPECT_EQ(slot, 3);
  CardConnection* connection = ConnectionOf(card);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(reader().connections[3], connection);
  EXPECT_EQ(reader().activeConnection, connection);
  EXPECT_EQ(StateOf(card), State(0x13, 0x03, 48, 0x44));
  // The handle is not the connection's address.
  EXPECT_NE(card, static_cast<void*>(connection));
}

TEST_F(CardConnectionTest, ArgumentsAreRefusedBeforeAnythingIsSent) {
  std::uint8_t slot = 0;
  CardInfo typeA{0x10, {}, 4};
  // Before any listing there is no card to connect.
  EXPECT_EQ(QV7200_ConnectCard(reader_, &typeA, &slot), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);

  List(kTypeARecord);
  QVCardHandle loaded = Connect(1, State(0x10, 1));
  struct Case {
    const char* name;
    const CardInfo* info;
    std::uint8_t slot;
    bool nullSlot;
    std::uint32_t error;
  };
  const CardInfo type20{0x20, {}, 4};
  const CardInfo type70{0x70, {}, 4};
  const Case cases[] = {
      {"type 0x20", &type20, 0, false, QV_SCARD_E_INVALID_TARGET},
      {"type 0x70", &type70, 0, false, QV_SCARD_E_INVALID_TARGET},
      {"slot 15", &typeA, 15, false, QV_SCARD_E_INVALID_VALUE},
      {"slot 255", &typeA, 255, false, QV_SCARD_E_INVALID_VALUE},
      {"null info", nullptr, 0, false, QV_SCARD_E_INVALID_VALUE},
      {"null slot", &typeA, 0, true, QV_SCARD_E_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot = c.slot;
    EXPECT_EQ(QV7200_ConnectCard(reader_, c.info, c.nullSlot ? nullptr : &slot), nullptr);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    EXPECT_EQ(slot, c.slot);
  }
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(reader().activeConnection, ConnectionOf(loaded));

  EXPECT_EQ(QV7200_ConnectCard(nullptr, &typeA, &slot), nullptr);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
}

TEST_F(CardConnectionTest, TypesByHighNibbleAndSlot14AreAccepted) {
  List(kTypeARecord);
  for (std::uint8_t type : {0x15, 0x6A}) {
    SCOPED_TRACE(static_cast<int>(type));
    AnswerTo(kActivate, 0, State(0x10, 14));
    const CardInfo info{type, {}, 4};
    std::uint8_t slot = 14;
    EXPECT_NE(QV7200_ConnectCard(reader_, &info, &slot), nullptr);
    EXPECT_EQ(slot, 14);
  }
}

TEST_F(CardConnectionTest, ConnectTakesTheLastListedCardNotTheInfoPassed) {
  List(kTypeARecord);
  CardInfo infoOfA;
  Answer(0, kTypeARecord);
  ASSERT_EQ(QV7200_ListCard(reader_, 1, &infoOfA, 0), 1u);
  List(kOtherTypeARecord);
  Answer(1);  // a failed listing leaves the last card as it was
  CardInfo unused;
  EXPECT_EQ(QV7200_ListCard(reader_, 1, &unused, 0), 0u);
  ClearWritten();
  Answer(0, State(0x10, 0));
  std::uint8_t slot = 0;
  ASSERT_NE(QV7200_ConnectCard(reader_, &infoOfA, &slot), nullptr);
  EXPECT_EQ(Written()[0], (Bytes{kActivate, 8, 0x10, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}));
}

TEST_F(CardConnectionTest, AssignedCidDecidesTheSlotAndDropsItsOccupantWithoutDeselect) {
  QVCardHandle atFive = ListAndConnect(kOtherTypeARecord, 5);
  List(kTypeARecord);
  ClearWritten();
  Answer(0, State(0x10, 0x35));  // asked for 2, given 5
  const CardInfo info{0x10, {}, 4};
  std::uint8_t slot = 2;
  QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kActivate});
  EXPECT_EQ(Written()[0][2], 0x12);  // the requested CID goes into the record's first byte
  EXPECT_EQ(reader().connections[2], nullptr);
  EXPECT_EQ(reader().connections[5], ConnectionOf(card));
  EXPECT_EQ(ConnectionOf(atFive), nullptr);  // its handle is stale now
}

// A refused activation leaves no connection. A refusal for CID 15 or segment size 0 is the
// reader's genuine reply, so the card it activated has its link ended; after any other failure
// the outcome is unknown: the loaded state is read back, and an open link that no connection
// holds is ended too.
TEST_F(CardConnectionTest, ActivationReplyNotAsRequiredLeavesNoConnectionAndNoLink) {
  struct Case {
    const char* name;
    std::uint8_t status;
    Bytes data;
    bool transportFails;
    Bytes readBack;  // the loaded state the reader reports afterwards
    std::uint32_t error;
    std::vector<std::uint8_t> commands;
  };
  const Bytes newLink = State(0x10, 1, 32, 0x44);
  const Bytes suspended = State(0x10, 7);  // the state of the card connected before
  const Case cases[] = {
      {"4 bytes",
       0,
       {0x10, 0, 1, 0},
       false,
       {},
       QV_SCARD_E_UNSUPPORTED_FEATURE,
       {kActivate, kSave}},
      {"6 bytes, new link loaded",
       0,
       {0x10, 0, 1, 0, 32, 0},
       false,
       newLink,
       QV_SCARD_E_UNSUPPORTED_FEATURE,
       {kActivate, kSave, kDeselect}},
      {"CID 15",
       0,
       State(0x10, 0x3F),
       false,
       {},
       QV_SCARD_E_UNSUPPORTED_FEATURE,
       {kActivate, kDeselect}},
      {"segment size 0",
       0,
       State(0x10, 1, 0),
       false,
       {},
       QV_SCARD_E_UNSUPPORTED_FEATURE,
       {kActivate, kDeselect}},
      {"transport, new link loaded", 0, {}, true, newLink, 22, {kSave, kDeselect}},
      {"transport, link closed", 0, {}, true, State(0x00, 1), 22, {kSave}},
      // Last: the suspended card is loaded again after it.
      {"status 1, suspended card loaded",
       1,
       State(0x10, 1),
       false,
       suspended,
       QV_SCARD_E_UNSUPPORTED_FEATURE,
       {kActivate, kSave}},
  };
  QVCardHandle other = ListAndConnect(kOtherTypeARecord, 7);
  List(kTypeARecord);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearWritten();
    if (c.transportFails) {
      FailNextWrite();
    } else {
      AnswerTo(kActivate, c.status, c.data);
    }
    if (!c.readBack.empty()) AnswerTo(kSave, 0, c.readBack);
    const CardInfo info{0x10, {}, 4};
    std::uint8_t slot = 1;
    EXPECT_EQ(QV7200_ConnectCard(reader_, &info, &slot), nullptr);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    EXPECT_EQ(Commands(), c.commands);  // a write that failed is not on the wire
    EXPECT_EQ(slot, 1);
    // The card connected before stays connected; when the reader still holds its state, it is
    // the loaded card again.
    EXPECT_EQ(reader().activeConnection, c.readBack == suspended ? ConnectionOf(other) : nullptr);
    for (std::size_t i = 0; i < kCardSlots; ++i) {
      EXPECT_EQ(reader().connections[i], i == 7 ? ConnectionOf(other) : nullptr) << i;
    }
  }
}

// When the read-back that suspended a card is lost (twice) and the activation after it is lost too,
// the reader still holds that card's state, moved on since the copy the library kept. It is known
// by its CID: the card's live link is not ended, and the state read back becomes its own.
TEST_F(CardConnectionTest, LoadedStateOfALiveConnectionIsKnownByItsCidNotItsBytes) {
  QVCardHandle other = ListAndConnect(kOtherTypeARecord, 7);
  List(kTypeARecord);
  // An APDU loads the card of CID 7 again.
  fake().clock += 100;
  AnswerTo(kPiece, 0, {0x90, 0x00});
  const std::uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00};
  std::uint8_t response[8];
  std::uint32_t length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(other, apdu, sizeof apdu, response, &length), 1u);
  ClearWritten();
  FailNextWrite();  // the read-back that suspends the card of CID 7
  FailNextWrite();  // the same asked once more
  FailNextWrite();  // the activation
  const Bytes movedOn = State(0x10, 7, 32, 0x34);
  AnswerTo(kSave, 0, movedOn);
  const CardInfo info{0x10, {}, 4};
  std::uint8_t slot = 1;
  EXPECT_EQ(QV7200_ConnectCard(reader_, &info, &slot), nullptr);
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kSave});  // no end of the live link
  EXPECT_EQ(StateOf(other), movedOn);
  EXPECT_EQ(reader().activeConnection, ConnectionOf(other));

  // Its next APDU goes straight to it: the reader holds its state.
  ClearWritten();
  fake().clock += 100;
  AnswerTo(kPiece, 0, {0x90, 0x00});
  length = sizeof response;
  EXPECT_EQ(QV7200_TransmitAPDU(other, apdu, sizeof apdu, response, &length), 1u)
      << QVLIB_GetLastError();
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kPiece});
}

// When the reader does not answer the end of a card's link (a reader that has stopped answering
// acts on nothing), the card may keep its link and would answer no search: the next listing reads
// the loaded state back first and ends a link that no connection holds.
TEST_F(CardConnectionTest, UnansweredLinkEndIsEndedByTheNextListing) {
  List(kOtherTypeARecord);
  QVCardHandle old = Connect(4, State(0x10, 4));
  // A reader that has stopped answering: every exchange of the connect fails.
  FailNextWrite();  // the end of the old card's link
  FailNextWrite();  // the read-back that looks for the link left open
  FailNextWrite();  // the activation
  FailNextWrite();  // the read-back after it
  const CardInfo info{0x10, {}, 4};
  std::uint8_t slot = 4;
  EXPECT_EQ(QV7200_ConnectCard(reader_, &info, &slot), nullptr);
  EXPECT_EQ(ConnectionOf(old), nullptr);

  // The reader answers again, the old card's link still loaded.
  ClearWritten();
  AnswerTo(kSave, 0, State(0x10, 4));
  AnswerTo(kSearchA, 0, kTypeARecord);
  CardInfo found{};
  ASSERT_EQ(QV7200_ListCard(reader_, 1, &found, 0), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kSave, kDeselect, kSearchA}));

  // Once it is ended, a listing reads nothing back.
  ClearWritten();
  AnswerTo(kSearchA, 0, kTypeARecord);
  ASSERT_EQ(QV7200_ListCard(reader_, 1, &found, 0), 1u);
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kSearchA});
}

// A link the library closed itself after a transport failure may still be open in the reader and
// the card: the disconnect ends it (loading the state with its link open, as the reader last
// reported it), unless a read-back has since reported it closed.
TEST_F(CardConnectionTest, LinkLostInTransportIsStillEndedAtTheDisconnect) {
  struct Case {
    const char* name;
    bool otherLoaded;
    Bytes readBack;  // the reply to the read-back as the other card is connected
    std::vector<std::uint8_t> commands;
  };
  const Case cases[] = {
      {"loaded", false, {}, {kDeselect}},
      {"other loaded, no read-back", true, {}, {kSave, kLoad, kDeselect}},
      {"other loaded, read back closed", true, State(0x00, 6), {kSave, kLoad}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVCardHandle card = ListAndConnect(kTypeARecord, 6);
    fake().clock += 10;
    FailNextWrite();
    const std::uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00};
    std::uint8_t response[8];
    std::uint32_t length = sizeof response;
    EXPECT_EQ(QV7200_TransmitAPDU(card, apdu, sizeof apdu, response, &length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_UNRESPONSIVE_CARD);
    QVCardHandle other = nullptr;
    if (c.otherLoaded) {
      if (!c.readBack.empty()) AnswerTo(kSave, 0, c.readBack);
      other = ListAndConnect(kOtherTypeARecord, 8);
    }
    ClearWritten();
    EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
    EXPECT_EQ(Commands(), c.commands);
    if (c.otherLoaded) {
      EXPECT_EQ(Written()[1][2], c.readBack.empty() ? 0x10 : 0x00);  // the flags loaded
    }
    if (other != nullptr) QV7200_DisconnectCard(other);
  }
}

// Connecting into a taken slot: the old card is switched to (as needed), deselected when its
// link is open, and destroyed, before the new card is activated.
TEST_F(CardConnectionTest, ConnectIntoTakenSlotEndsTheOldCardFirst) {
  struct Case {
    const char* name;
    bool oldLoaded;
    std::uint8_t oldFlags;
    std::vector<std::uint8_t> commands;
  };
  const Case cases[] = {
      {"old loaded, link open", true, 0x10, {kDeselect, kActivate}},
      {"old loaded, link closed", true, 0x00, {kActivate}},
      {"other loaded, link open", false, 0x10, {kSave, kLoad, kDeselect, kActivate}},
      {"other loaded, link closed", false, 0x00, {kSave, kLoad, kActivate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List(kOtherTypeARecord);
    QVCardHandle old = Connect(4, State(c.oldFlags, 4, 24, 0x55));
    if (!c.oldLoaded) ListAndConnect(kOtherTypeARecord, 9);
    ClearWritten();
    AnswerTo(kActivate, 0, State(0x10, 4));
    const CardInfo info{0x10, {}, 4};
    std::uint8_t slot = 4;
    QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(Commands(), c.commands);
    if (!c.oldLoaded) {
      EXPECT_EQ(Written()[1], (Bytes{kLoad, 5, c.oldFlags, 0x11, 4, 0x55, 24}));
    }
    EXPECT_EQ(ConnectionOf(old), nullptr);
    EXPECT_EQ(reader().connections[4], ConnectionOf(card));
    if (!c.oldLoaded) QV7200_DisconnectCard(reader().connections[9]->handle);
  }
}

TEST_F(CardConnectionTest, DisconnectSwitchesToTheCardAndDeselectsOnlyAnOpenLink) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    bool loaded;
    std::vector<std::uint8_t> commands;
  };
  const Case cases[] = {
      {"loaded, link open", 0x10, true, {kDeselect}},
      {"loaded, link closed", 0x00, true, {}},
      {"other loaded, link open", 0x10, false, {kSave, kLoad, kDeselect}},
      {"other loaded, link closed", 0x00, false, {kSave, kLoad}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List(kTypeARecord);
    QVCardHandle card = Connect(6, State(c.flags, 6));
    QVCardHandle other = c.loaded ? nullptr : ListAndConnect(kOtherTypeARecord, 8);
    QVLIB_SetLastError(0x1234);
    EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
    EXPECT_EQ(QVLIB_GetLastError(), 0x1234u);  // never set
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(reader().connections[6], nullptr);
    EXPECT_EQ(reader().activeConnection, nullptr);
    EXPECT_EQ(ConnectionOf(card), nullptr);
    if (other != nullptr) QV7200_DisconnectCard(other);
    ClearWritten();
  }
}

TEST_F(CardConnectionTest, SwitchingSavesTheLoadedStateAndLoadsTheSavedOne) {
  QVCardHandle first = ListAndConnect(kTypeARecord, 1);
  QVCardHandle second = ListAndConnect(kOtherTypeARecord, 2);  // listing saved the first card
  ASSERT_EQ(reader().activeConnection, ConnectionOf(second));

  // An APDU to the first card: the second's state is read back, the first's loaded.
  Answer(0, State(0x16, 2, 64));  // command 8: the second card's state as the reader has it now
  Answer(0);                      // command 7
  Answer(0, {0x90, 0x00});
  const std::uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00};
  std::uint8_t response[8];
  std::uint32_t length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(first, apdu, sizeof apdu, response, &length), 1u);
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kSave, kLoad, kPiece}));
  EXPECT_EQ(Written()[1], (Bytes{kLoad, 5, 0x10, 0x11, 1, 0x33, 32}));
  EXPECT_EQ(StateOf(second), State(0x16, 2, 64));
  EXPECT_EQ(reader().activeConnection, ConnectionOf(first));

  // And back: command 7 carries the state saved a moment ago.
  ClearWritten();
  Answer(1, State(0x00, 1));  // a refused read-back changes nothing
  Answer(0);
  Answer(0, {0x90, 0x00});
  length = sizeof response;
  ASSERT_EQ(QV7200_TransmitAPDU(second, apdu, sizeof apdu, response, &length), 1u);
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kSave, kLoad, kPiece}));
  EXPECT_EQ(Written()[1], (Bytes{kLoad, 5, 0x16, 0x11, 2, 0x33, 64}));
  EXPECT_EQ(StateOf(first), State(0x10, 1));

  // Another APDU to the loaded card moves no state.
  ClearWritten();
  length = sizeof response;
  Answer(0, {0x90, 0x00});
  QV7200_TransmitAPDU(second, apdu, sizeof apdu, response, &length);
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kPiece});
}

TEST_F(CardConnectionTest, ReadBackOfAnotherLengthChangesNothing) {
  QVCardHandle card = ListAndConnect(kTypeARecord, 1);
  for (const Bytes& reply : {Bytes{0x00, 0, 1, 0}, Bytes{0x00, 0, 1, 0, 9, 9}}) {
    Answer(0, reply);
    CardInfo info;
    QV7200_ListCard(reader_, 0, &info, 0);
    EXPECT_EQ(StateOf(card), State(0x10, 1));
    reader().activeConnection = ConnectionOf(card);
  }
}

TEST_F(CardConnectionTest, PropertiesDescribeTheConnection) {
  struct Case {
    Bytes record;
    std::uint8_t flags;
    std::uint8_t type;
    std::uint8_t uidLength;
    std::uint32_t bit0, bit1;
  };
  const Bytes longTypeB = {0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const Case cases[] = {
      {kOtherTypeARecord, 0x90, 0x60, 4, 0, 0},
      {kOtherTypeARecord, 0x13, 0x10, 7, 1, 1},
      {kTypeARecord, 0x11, 0x10, 4, 1, 0},
      // A type B record read as type A: the identifier is cut at the field's 10 bytes.
      {longTypeB, 0x12, 0x10, 10, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.record));
    List(c.record);
    QVCardHandle card = Connect(3, State(c.flags, 3, 32, 0x5A));
    CardProperties props;
    std::memset(&props, 0xEE, sizeof props);
    ASSERT_EQ(QV7200_QueryCardProperties(card, &props), 1u);
    EXPECT_EQ(props.type, c.type);
    EXPECT_EQ(props.uidLength, c.uidLength);
    EXPECT_EQ(Bytes(props.uid, props.uid + c.uidLength),
              Bytes(c.record.begin() + 1, c.record.begin() + 1 + c.uidLength));
    EXPECT_EQ(Bytes(props.uid + c.uidLength, props.uid + 10), Bytes(10 - c.uidLength, 0xEE));
    EXPECT_EQ(props.stateBit0, c.bit0);
    EXPECT_EQ(props.stateBit1, c.bit1);
    EXPECT_EQ(props.cid, 3);
    EXPECT_EQ(props.stateByte3, 0x5A);
    EXPECT_STREQ(props.devicePath, kSerialPath);
    EXPECT_EQ(props.devicePath, reader().path.get());
  }
  EXPECT_TRUE(Written().empty());  // nothing is sent to the reader
  QVCardHandle card = reader().connections[3]->handle;
  EXPECT_EQ(QV7200_QueryCardProperties(card, nullptr), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_INVALID_PARAMETER);
}

// A handle whose connection is gone is refused by every card call without its memory being read
// (the address sanitizer build would report any read of a destroyed connection).
TEST_F(CardConnectionTest, StaleAndForeignCardHandlesAreRefused) {
  QVCardHandle disconnected = ListAndConnect(kTypeARecord, 0);
  QV7200_DisconnectCard(disconnected);
  QVCardHandle replaced = ListAndConnect(kTypeARecord, 1);
  ListAndConnect(kTypeARecord, 1);
  QVCardHandle survivor = ListAndConnect(kTypeARecord, 2);  // stays connected
  QVReaderHandle second = OpenTracked(kUsbPath);
  fake().Device(kUsbPath).script.push_back(fake::UsbReply(Frame(0, kTypeARecord)));
  CardInfo info;
  ASSERT_EQ(QV7200_ListCard(second, 1, &info, 0), 1u);
  fake().Device(kUsbPath).script.push_back(fake::UsbReply(Frame(0, State(0x10, 0))));
  std::uint8_t slot = 0;
  QVCardHandle onSecond = QV7200_ConnectCard(second, &info, &slot);
  ASSERT_NE(onSecond, nullptr);
  Close(second);
  ClearWritten();
  fake().Device(kUsbPath).written.clear();

  const std::uint8_t apdu[] = {0, 0x84, 0, 0, 8};
  std::uint8_t response[16];
  int local = 0;
  for (QVCardHandle card : {disconnected, replaced, onSecond, static_cast<QVCardHandle>(nullptr),
                            reader_, static_cast<QVCardHandle>(&local)}) {
    std::uint32_t length = sizeof response;
    EXPECT_EQ(QV7200_TransmitAPDU(card, apdu, sizeof apdu, response, &length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(length, sizeof response);
    CardProperties props;
    EXPECT_EQ(QV7200_QueryCardProperties(card, &props), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    QVLIB_SetLastError(77);
    EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
    EXPECT_EQ(QVLIB_GetLastError(), 77u);
  }
  EXPECT_TRUE(fake().AllWritten().empty());
  EXPECT_NE(ConnectionOf(survivor), nullptr);  // the other reader's cards live on
}

TEST_F(CardConnectionTest, ClosingTheReaderDropsItsCardsWithoutTraffic) {
  QVCardHandle card = ListAndConnect(kTypeARecord, 0);
  Close(reader_);
  EXPECT_EQ(ConnectionOf(card), nullptr);
  // Only the close's own RF-off command went out.
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
}

// The card registry is shared by every reader: cards of two readers come and go on two threads
// at once, each handle reaching its own card only.
TEST_F(CardConnectionTest, CardsOfTwoReadersComeAndGoOnTwoThreads) {
  constexpr int kRounds = 50;
  QVReaderHandle second = OpenTracked(kUsbPath);
  fake::FakeDevice& usb = fake().Device(kUsbPath);
  for (int i = 0; i < kRounds; ++i) {
    AnswerTo(kSearchA, 0, kTypeARecord);
    AnswerTo(kActivate, 0, State(0x10, 3));
    AnswerTo(kPiece, 0, {0xA1, 0x90, 0x00});
    usb.scriptByCommand[kSearchA].push_back(fake::UsbReply(Frame(0, kOtherTypeARecord)));
    usb.scriptByCommand[kActivate].push_back(fake::UsbReply(Frame(0, State(0x10, 3))));
    usb.scriptByCommand[kPiece].push_back(fake::UsbReply(Frame(0, {0xB2, 0x90, 0x00})));
  }
  auto cycle = [](QVReaderHandle reader, std::uint8_t expected, int& failures) {
    const std::uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00};
    for (int i = 0; i < kRounds; ++i) {
      CardInfo info;
      std::uint8_t slot = 3;
      std::uint8_t response[4];
      std::uint32_t length = sizeof response;
      QVCardHandle card = QV7200_ListCard(reader, 1, &info, 0) == 1
                              ? QV7200_ConnectCard(reader, &info, &slot)
                              : nullptr;
      if (card == nullptr || QV7200_TransmitAPDU(card, apdu, sizeof apdu, response, &length) != 1 ||
          response[0] != expected) {
        ++failures;
      }
      QV7200_DisconnectCard(card);
      if (QV7200_DisconnectCard(card) != 1 || CardRegistry::Instance().Find(card) != nullptr) {
        ++failures;
      }
    }
  };
  int failures[2] = {0, 0};
  std::thread first(cycle, reader_, 0xA1, std::ref(failures[0]));
  std::thread other(cycle, second, 0xB2, std::ref(failures[1]));
  first.join();
  other.join();
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
}

}  // namespace
}  // namespace qv::testing
