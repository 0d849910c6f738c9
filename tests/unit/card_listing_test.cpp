// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "card_fixture.h"

namespace qv::testing {
namespace {

class CardListingTest : public CardTest {};

// What the reader does with one search command: answer (status, data) or fail in transport.
struct SearchReply {
  bool transportFails = false;
  std::uint8_t status = 0;
  Bytes data;
};
const SearchReply kTransportFails{true, 0, {}};
const SearchReply kRefused{false, 1, {}};
const SearchReply kEmpty{false, 0, {}};
const Bytes kTypeBRecord = {0x60, 0xC1, 0xC2, 0xC3, 0xC4, 0x05, 0x06, 0x07};

TEST_F(CardListingTest, TypeAIsSearchedFirstAndTypeBOnlyWhenNoTypeAAnswered) {
  const Bytes searchA = {kSearchA, 1, 0x00};
  const Bytes searchB = {kSearchB, 4, 0x00, 0x00, 0x01, 0x00};
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<SearchReply> replies;
    std::vector<Bytes> written;
    std::optional<Bytes> found;  // the record reported, or none (SCARD_E_NO_SMARTCARD)
  };
  const Case cases[] = {
      {"A found", 1, {{false, 0, kTypeARecord}}, {searchA}, kTypeARecord},
      {"both, A found", 3, {{false, 0, kTypeARecord}}, {searchA}, kTypeARecord},
      {"both, A refused",
       3,
       {kRefused, {false, 0, kTypeBRecord}},
       {searchA, searchB},
       kTypeBRecord},
      {"both, A empty", 3, {kEmpty, {false, 0, kTypeBRecord}}, {searchA, searchB}, kTypeBRecord},
      {"B only", 2 | 0xF0, {{false, 0, kTypeBRecord}}, {searchB}, kTypeBRecord},
      {"B refused", 2, {kRefused}, {searchB}, std::nullopt},
      // A transport failure is reported as no card, not as its own code.
      {"both fail in transport", 3, {kTransportFails, kTransportFails}, {}, std::nullopt},
      {"A fails in transport",
       3,
       {kTransportFails, {false, 0, kTypeBRecord}},
       {searchB},
       kTypeBRecord},
      {"no search bit", 0x0C, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearWritten();
    // A failed write takes no reply, so failing searches are listed before answered ones.
    for (const SearchReply& reply : c.replies) {
      if (reply.transportFails) {
        device().writeErrors.push_back(22);
      } else {
        Answer(reply.status, reply.data);
      }
    }
    CardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    const std::uint32_t result = QV7200_ListCard(reader_, c.flags, &info, 0);
    EXPECT_EQ(Written(), c.written);
    if (c.found) {
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(info.type, (*c.found)[0]);
      EXPECT_EQ(Bytes(reader().lastCard, reader().lastCard + reader().lastCardLength), *c.found);
    } else {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
    }
    device().writeErrors.clear();
    device().script.clear();
  }
}

TEST_F(CardListingTest, OnlyRequestModeOneAsksForWakeUp) {
  for (std::uint32_t mode : {1u, 0u, 2u, 0xFFFFFFFFu, 0x101u}) {
    SCOPED_TRACE(mode);
    ClearWritten();
    CardInfo info;
    QV7200_ListCard(reader_, 3, &info, mode);  // nothing answers: both searches go out
    const std::uint8_t expected = mode == 1 ? 1 : 0;
    ASSERT_EQ(Written().size(), 2u);
    EXPECT_EQ(Written()[0][2], expected);
    EXPECT_EQ(Written()[1][2], expected);
  }
}

TEST_F(CardListingTest, RecordGivesTheIdentifierAndIsKeptWhole) {
  struct Case {
    Bytes record;
    std::uint8_t uidLength;
  };
  const Case cases[] = {
      {{0x10, 1, 2, 3, 4}, 4},
      {{0x14, 1, 2, 3, 4, 5, 6, 7}, 7},
      {{0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
      {{0x60, 1, 2, 3, 4}, 4},
      {{0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 4},  // 12 bytes: the rest is not identifier
      {{0x61, 1, 2, 3, 4, 5, 6, 7}, 7},                // only 0x60 itself carries a PUPI
      {{0x60, 1, 2}, 4},  // short type B record: the missing PUPI bytes read as zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.record));
    Answer(0, c.record);
    CardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(QV7200_ListCard(reader_, 1, &info, 0), 1u);
    EXPECT_EQ(info.type, c.record[0]);
    EXPECT_EQ(info.uidLength, c.uidLength);
    Bytes expectedUid(c.record.begin() + 1, c.record.end());
    expectedUid.resize(c.uidLength, 0);
    EXPECT_EQ(Bytes(info.uid, info.uid + c.uidLength), expectedUid);
    EXPECT_EQ(Bytes(info.uid + c.uidLength, info.uid + 10), Bytes(10 - c.uidLength, 0xEE));
    EXPECT_EQ(Bytes(reader().lastCard, reader().lastCard + reader().lastCardLength), c.record);
  }
}

TEST_F(CardListingTest, RecordThatDoesNotFitIsNoCardAndKeepsThePreviousOne) {
  List(kTypeARecord);
  const Bytes tooLong(13, 0x60);
  Bytes uidOfEleven = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (const Bytes& record : {tooLong, uidOfEleven}) {
    SCOPED_TRACE(record.size());
    Answer(0, record);
    CardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(QV7200_ListCard(reader_, 1, &info, 0), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
    CardInfo untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    EXPECT_EQ(Bytes(reader().lastCard, reader().lastCard + reader().lastCardLength), kTypeARecord);
  }
  // An unfit type A answer still lets the type B search run.
  ClearWritten();
  Answer(0, tooLong);
  Answer(0, kTypeBRecord);
  CardInfo info;
  EXPECT_EQ(QV7200_ListCard(reader_, 3, &info, 0), 1u);
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kSearchA, kSearchB}));
  EXPECT_EQ(info.type, 0x60);
}

TEST_F(CardListingTest, LoadedCardIsSuspendedBeforeASearch) {
  QVCardHandle card = ListAndConnect(kTypeARecord, 2);
  CardConnection* connection = ConnectionOf(card);
  ASSERT_EQ(reader().activeConnection, connection);

  // A null record is refused first: nothing is sent and the card stays loaded.
  EXPECT_EQ(QV7200_ListCard(reader_, 1, nullptr, 0), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_VALUE);
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(reader().activeConnection, connection);

  Answer(0, State(0x13, 2, 40));  // the state read back is kept by the connection
  Answer(0, {});                  // no card answers the search
  CardInfo info;
  EXPECT_EQ(QV7200_ListCard(reader_, 1, &info, 0), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kSave, kSearchA}));
  EXPECT_EQ(reader().activeConnection, nullptr);
  EXPECT_EQ(reader().connections[2], connection);
  EXPECT_EQ(Bytes(connection->protocolState, connection->protocolState + 5), State(0x13, 2, 40));

  // Nothing loaded now: the next listing sends only its search.
  ClearWritten();
  QV7200_ListCard(reader_, 1, &info, 0);
  EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kSearchA});
}

// Without search bits nothing else is addressed, so the card stays loaded and every such listing
// reads its link flag anew: a card that left is seen on the next one.
TEST_F(CardListingTest, ListingWithoutSearchBitsReadsTheLoadedStateBackEachTime) {
  QVCardHandle card = ListAndConnect(kTypeARecord, 2);
  CardConnection* connection = ConnectionOf(card);
  CardInfo info;
  for (std::uint8_t flags : {0x12, 0x02}) {  // link open, then closed by the reader
    ClearWritten();
    Answer(0, State(flags, 2, 40));
    EXPECT_EQ(QV7200_ListCard(reader_, 0, &info, 0), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(Written(), (std::vector<Bytes>{{kSave, 0}}));
    EXPECT_EQ(reader().activeConnection, connection);
    EXPECT_EQ(connection->StateFlags(), flags);
  }
  const std::uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
  std::uint8_t response[8];
  std::uint32_t length = sizeof response;
  ClearWritten();
  EXPECT_EQ(QV7200_TransmitAPDU(card, apdu, sizeof apdu, response, &length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_REMOVED_CARD);
  EXPECT_TRUE(Written().empty());

  // A read-back that does not come leaves nothing loaded, as the reader's state is then unknown.
  Answer(1, {});
  QV7200_ListCard(reader_, 0, &info, 0);
  EXPECT_EQ(reader().activeConnection, nullptr);
}

TEST_F(CardListingTest, HaltSendsTheCommandOfTheCardType) {
  struct Case {
    std::uint8_t type;
    std::vector<Bytes> written;
    std::uint32_t error;
  };
  const Case cases[] = {
      {0x10, {{kHaltA, 0}}, 0},
      {0x05, {{kHaltA, 0}}, 0},
      {0x60, {{kHaltB, 4, 0xC1, 0xC2, 0xC3, 0xC4}}, 0},
      {0x6F, {{kHaltB, 4, 0xC1, 0xC2, 0xC3, 0xC4}}, 0},
      {0x70, {}, QV_SCARD_E_INVALID_TARGET},
      {0xF0, {}, QV_SCARD_E_INVALID_TARGET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    ClearWritten();
    Answer(0, {1, 2, 3});  // a status-0 reply of any length is accepted
    const CardInfo info{c.type, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5}, 5};
    QVLIB_SetLastError(0);
    EXPECT_EQ(QV7200_HaltCard(reader_, &info), c.error == 0 ? 1u : 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.error);
    EXPECT_EQ(Written(), c.written);
    device().script.clear();
  }
}

TEST_F(CardListingTest, HaltFailures) {
  QVCardHandle card = ListAndConnect(kTypeARecord, 0);
  const CardInfo info{0x10, {}, 4};
  Answer(1);
  EXPECT_EQ(QV7200_HaltCard(reader_, &info), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_F_COMM_ERROR);
  FailNextWrite();
  EXPECT_EQ(QV7200_HaltCard(reader_, &info), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), 22u);  // the transport's own code
  EXPECT_EQ(QV7200_HaltCard(reader_, nullptr), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_VALUE);
  EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kHaltA}));  // the failed write is not recorded
  // Halting neither suspends nor forgets the loaded card.
  EXPECT_EQ(reader().activeConnection, ConnectionOf(card));
}

TEST_F(CardListingTest, InvalidReaderHandleIsRefusedBeforeAnything) {
  QVReaderHandle qv8800 = OpenTracked(kUsbPath, "QV8800");
  CardInfo info{0x10, {}, 4};
  for (QVReaderHandle handle : {static_cast<QVReaderHandle>(nullptr), qv8800}) {
    EXPECT_EQ(QV7200_ListCard(handle, 3, &info, 0), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(QV7200_HaltCard(handle, &info), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
  }
  EXPECT_TRUE(fake().AllWritten().empty());
}

}  // namespace
}  // namespace qv::testing
