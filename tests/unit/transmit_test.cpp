// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "card_fixture.h"
#include "link/commands.h"

namespace qv::testing {
namespace {

Bytes Apdu(std::size_t length) {
  Bytes apdu(length);
  std::iota(apdu.begin(), apdu.end(), std::uint8_t{0x40});
  return apdu;
}

class TransmitTest : public CardTest {
 protected:
  // A connected card with the link open and the given segment size, loaded in the reader, its
  // 5 ms since activation already passed.
  QVCardHandle ConnectedCard(std::uint8_t maxSegment) {
    QVCardHandle card = ListAndConnect(kTypeARecord, 1, maxSegment);
    fake().clock += 100;
    return card;
  }
  std::uint32_t Transmit(QVCardHandle card, const Bytes& apdu, Bytes& response,
                         std::uint32_t& length) {
    return QV7200_TransmitAPDU(card, apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                               response.data(), &length);
  }
  bool LinkOpen(QVCardHandle card) {
    return (ConnectionOf(card)->protocolState[0] & kLinkOpenFlag) != 0;
  }
};

TEST_F(TransmitTest, CommandIsCutIntoPiecesOfTheSegmentSize) {
  struct Case {
    std::size_t length;
    std::uint8_t maxSegment;
    std::vector<std::pair<std::uint8_t, std::size_t>> pieces;  // command byte, length
  };
  const Case cases[] = {
      {4, 32, {{kPiece, 4}}},
      {32, 32, {{kPiece, 32}}},
      {33, 32, {{kMorePieces, 32}, {kPiece, 1}}},
      {300, 120, {{kMorePieces, 120}, {kMorePieces, 120}, {kPiece, 60}}},
      {261, 255, {{kMorePieces, 255}, {kPiece, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " by " + std::to_string(c.maxSegment));
    QVCardHandle card = ConnectedCard(c.maxSegment);
    for (std::size_t i = 1; i < c.pieces.size(); ++i) Answer(127);
    Answer(0, {0x90, 0x00});
    const Bytes apdu = Apdu(c.length);
    Bytes response(8);
    std::uint32_t length = 8;
    ASSERT_EQ(Transmit(card, apdu, response, length), 1u) << QVLIB_GetLastError();
    ASSERT_EQ(Written().size(), c.pieces.size());
    Bytes sent;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(Written()[i][0], c.pieces[i].first) << i;
      EXPECT_EQ(Written()[i][1], c.pieces[i].second) << i;
      sent.insert(sent.end(), Written()[i].begin() + 2, Written()[i].end());
    }
    EXPECT_EQ(sent, apdu);
    EXPECT_EQ(length, 2u);
  }
}

TEST_F(TransmitTest, ReplyDataOfEveryPieceIsGathered) {
  QVCardHandle card = ConnectedCard(16);
  Answer(127, {1, 2, 3});
  Answer(127);
  Answer(0, {4, 5, 0x90, 0x00});
  Bytes response(16, 0xEE);
  std::uint32_t length = 16;
  ASSERT_EQ(Transmit(card, Apdu(40), response, length), 1u);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(Bytes(response.begin(), response.begin() + 8), (Bytes{1, 2, 3, 4, 5, 0x90, 0, 0xEE}));
}

TEST_F(TransmitTest, StatusOtherThan127BeforeTheLastPieceEndsTheExchange) {
  QVCardHandle card = ConnectedCard(120);
  Answer(0, {0x6A, 0x82});
  Bytes response(8);
  std::uint32_t length = 8;
  EXPECT_EQ(Transmit(card, Apdu(300), response, length), 1u);
  EXPECT_EQ(Written().size(), 1u);
  EXPECT_EQ(length, 2u);
}

TEST_F(TransmitTest, ResponseIsCopiedOnlyWhileItFitsTheCapacity) {
  struct Case {
    std::uint32_t capacity;
    std::vector<Bytes> replies;
    std::uint32_t copied;
    std::uint32_t total;
    std::uint32_t error;
  };
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {10, {eight, eight}, 8, 16, QV_SCARD_E_INSUFFICIENT_BUFFER},
      {16, {eight, eight}, 16, 16, 0},
      {2, {{0x90, 0x00}}, 2, 2, 0},
      {4, {eight}, 0, 8, QV_SCARD_E_INSUFFICIENT_BUFFER},
      {9, {eight, {9, 10}, {}}, 8, 10, QV_SCARD_E_INSUFFICIENT_BUFFER},  // none copied in part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    QVCardHandle card = ConnectedCard(4);
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      Answer(i + 1 < c.replies.size() ? 127 : 0, c.replies[i]);
    }
    Bytes response(20, 0xEE);
    std::uint32_t length = c.capacity;
    EXPECT_EQ(Transmit(card, Apdu(4 * c.replies.size()), response, length), c.error == 0 ? 1u : 0u);
    if (c.error != 0) {
      EXPECT_EQ(QVLIB_GetLastError(), c.error);
    }
    EXPECT_EQ(length, c.total);
    Bytes gathered;
    for (const Bytes& reply : c.replies)
      gathered.insert(gathered.end(), reply.begin(), reply.end());
    gathered.resize(c.copied);
    gathered.resize(20, 0xEE);
    EXPECT_EQ(response, gathered);
  }
}

// A reply without a status word is no response APDU. The state read back after it says whether
// the reader still holds the card's link: a link it ended (a protocol error of the card's) is
// reported as closed from the next APDU on.
TEST_F(TransmitTest, ResponseWithoutStatusWordIsNoResponse) {
  struct Case {
    Bytes reply;
    std::uint8_t flagsReadBack;
    std::uint32_t nextError;
  };
  const Case cases[] = {{{}, 0x10, QV_SCARD_W_UNRESPONSIVE_CARD},
                        {{0x90}, 0x10, QV_SCARD_W_UNRESPONSIVE_CARD},
                        {{}, 0x00, QV_SCARD_W_REMOVED_CARD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.size()) + " bytes, flags " +
                 std::to_string(c.flagsReadBack));
    QVCardHandle card = ConnectedCard(32);
    ClearWritten();
    AnswerTo(kPiece, 0, c.reply);
    AnswerTo(kSave, 0, State(c.flagsReadBack, 1));
    Bytes response(8, 0xEE);
    std::uint32_t length = 8;
    EXPECT_EQ(Transmit(card, Apdu(5), response, length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(length, c.reply.size());
    EXPECT_EQ(Commands(), (std::vector<std::uint8_t>{kPiece, kSave}));
    EXPECT_EQ(LinkOpen(card), c.flagsReadBack != 0);

    AnswerTo(kPiece, 0, c.reply);
    AnswerTo(kSave, 0, State(c.flagsReadBack, 1));
    fake().clock += 10;
    length = 8;
    EXPECT_EQ(Transmit(card, Apdu(5), response, length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), c.nextError);
    QV7200_DisconnectCard(card);
    device().scriptByCommand.clear();
  }
}

TEST_F(TransmitTest, ArgumentsAreTestedAfterTheLinkFlagAndBeforeAnythingIsSent) {
  QVCardHandle card = ConnectedCard(32);
  const Bytes apdu = Apdu(4);
  Bytes response(8);
  struct Case {
    const char* name;
    const std::uint8_t* send;
    std::uint32_t sendLength;
    std::uint8_t* receive;
    std::uint32_t capacity;
    bool nullLength;
  };
  const Case cases[] = {
      {"3 bytes", apdu.data(), 3, response.data(), 8, false},
      {"null send", nullptr, 4, response.data(), 8, false},
      {"null receive", apdu.data(), 4, nullptr, 8, false},
      {"capacity 1", apdu.data(), 4, response.data(), 1, false},
      {"null length", apdu.data(), 4, response.data(), 8, true},
  };
  for (bool linkOpen : {true, false}) {
    if (!linkOpen) ConnectionOf(card)->protocolState[0] &= ~kLinkOpenFlag;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linkOpen ? ", link open" : ", link closed"));
      std::uint32_t length = c.capacity;
      EXPECT_EQ(QV7200_TransmitAPDU(card, c.send, c.sendLength, c.receive,
                                    c.nullLength ? nullptr : &length),
                0u);
      EXPECT_EQ(QVLIB_GetLastError(),
                linkOpen ? QV_ERROR_INVALID_PARAMETER : QV_SCARD_W_REMOVED_CARD);
      EXPECT_EQ(length, c.capacity);
    }
  }
  EXPECT_TRUE(Written().empty());
}

TEST_F(TransmitTest, TransportFailureClosesTheLinkUntilAReadBackOpensIt) {
  QVCardHandle card = ConnectedCard(4);
  Answer(127, {1, 2, 3});
  device().writeErrors = {0, 22};
  Bytes response(8, 0xEE);
  std::uint32_t length = 8;
  EXPECT_EQ(Transmit(card, Apdu(12), response, length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_UNRESPONSIVE_CARD);
  EXPECT_EQ(length, 3u);  // what came before the failing piece
  EXPECT_FALSE(LinkOpen(card));

  ClearWritten();
  length = 8;
  EXPECT_EQ(Transmit(card, Apdu(4), response, length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_W_REMOVED_CARD);
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(length, 8u);

  // A state read back as the reader moves to another card, with the link open, reopens it.
  Answer(0, State(0x10, 1));
  ListAndConnect(kOtherTypeARecord, 2);
  EXPECT_TRUE(LinkOpen(card));
  Answer(0, State(0x10, 2));
  Answer(0);
  Answer(0, {0x90, 0x00});
  length = 8;
  fake().clock += 10;
  EXPECT_EQ(Transmit(card, Apdu(4), response, length), 1u);
}

TEST_F(TransmitTest, TooLongResponseWinsOverATransportFailure) {
  QVCardHandle card = ConnectedCard(4);
  Answer(127, {1, 2, 3, 4});
  device().writeErrors = {0, 22};
  Bytes response(8);
  std::uint32_t length = 2;
  EXPECT_EQ(Transmit(card, Apdu(8), response, length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 4u);
}

// A response APDU of 256 data bytes and its status word comes in one reply of 258 bytes, longer
// than the link's usual 256: it is delivered whole, or not at all when the buffer is too small.
TEST_F(TransmitTest, FullShortApduResponseArrivesWhole) {
  Bytes reply(258);
  std::iota(reply.begin(), reply.end(), std::uint8_t{0});
  const Bytes wire = fake::Join({Frame(0x80, Bytes(reply.begin(), reply.begin() + 255)),
                                 Frame(0, Bytes(reply.begin() + 255, reply.end()))});
  for (std::uint32_t capacity : {258u, 300u, 257u}) {
    SCOPED_TRACE(capacity);
    QVCardHandle card = ConnectedCard(32);
    device().script.push_back(SerialReply(wire));
    Bytes response(300, 0xEE);
    std::uint32_t length = capacity;
    const bool fits = capacity >= 258;
    EXPECT_EQ(Transmit(card, {0x00, 0xB0, 0x00, 0x00, 0x00}, response, length), fits ? 1u : 0u);
    EXPECT_EQ(length, 258u);
    if (fits) {
      EXPECT_EQ(Bytes(response.begin(), response.begin() + 258), reply);
    } else {
      EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INSUFFICIENT_BUFFER);
      EXPECT_EQ(response, Bytes(300, 0xEE));
    }
    EXPECT_TRUE(LinkOpen(card));
  }
}

// A reply longer than any response APDU is cut: the call fails with ERROR_MORE_DATA and reports
// the bytes it stored; the link stays open and the next APDU goes through.
TEST_F(TransmitTest, CutReplyFailsWithMoreDataAndKeepsTheLink) {
  const Bytes first(255, 0x11);
  const Bytes wire = fake::Join({Frame(0x80, first), Frame(0, Bytes(45, 0x22))});
  struct Case {
    std::uint32_t capacity;
    std::uint32_t stored;
  };
  for (const Case c : {Case{300, 255}, Case{100, 0}}) {
    SCOPED_TRACE(c.capacity);
    QVCardHandle card = ConnectedCard(32);
    device().script.push_back(SerialReply(wire));
    Bytes response(300, 0xEE);
    std::uint32_t length = c.capacity;
    EXPECT_EQ(Transmit(card, Apdu(5), response, length), 0u);
    EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_MORE_DATA);
    EXPECT_EQ(length, c.stored);
    Bytes expected = first;
    expected.resize(c.stored);
    expected.resize(300, 0xEE);
    EXPECT_EQ(response, expected);
    EXPECT_TRUE(LinkOpen(card));

    ClearWritten();
    Answer(0, {0x90, 0x00});
    length = 8;
    fake().clock += 10;
    EXPECT_EQ(Transmit(card, Apdu(4), response, length), 1u) << QVLIB_GetLastError();
    EXPECT_EQ(Commands(), std::vector<std::uint8_t>{kPiece});
  }
}

// A disconnect, or a connect into the card's slot, on another thread while an APDU is on the link
// waits until the APDU has ended: the connection lives until the call has left it. While the APDU
// only waits for its 5 ms spacing it holds no lock, so such a call runs at once, and the APDU then
// fails as on any handle that is no longer live, sending nothing.
TEST_F(TransmitTest, DisconnectAndConnectIntoTheSlotWaitOnlyForAnApduOnTheLink) {
  struct Case {
    const char* name;
    bool connect;
    bool duringSpacing;  // else while the APDU's frame is being written
    std::uint32_t apduResult;
    std::vector<std::uint8_t> commands;
  };
  const Case cases[] = {
      {"disconnect during the exchange", false, false, 1, {kPiece, kDeselect}},
      {"connect during the exchange", true, false, 1, {kPiece, kDeselect, kActivate}},
      {"disconnect during the spacing", false, true, 0, {kDeselect}},
      {"connect during the spacing", true, true, 0, {kDeselect, kActivate}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List(kOtherTypeARecord);
    QVCardHandle card = Connect(1, State(0x10, 1));  // its 5 ms since activation not yet passed
    if (c.connect) AnswerTo(kActivate, 0, State(0x10, 1));
    Answer(0, {0x90, 0x00});
    std::thread other;
    const auto actOnOtherThread = [&] {
      fake().onSleep = nullptr;
      device().onWrite = nullptr;
      other = std::thread([&] {
        if (c.connect) {
          const CardInfo info{0x10, {}, 4};
          std::uint8_t slot = 1;
          EXPECT_NE(QV7200_ConnectCard(reader_, &info, &slot), nullptr);
        } else {
          EXPECT_EQ(QV7200_DisconnectCard(card), 1u);
        }
      });
      if (c.duringSpacing) {
        other.join();  // nothing holds it up
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it reach the card
      }
    };
    (c.duringSpacing ? fake().onSleep : device().onWrite) = actOnOtherThread;
    Bytes response(8);
    std::uint32_t length = 8;
    EXPECT_EQ(Transmit(card, Apdu(4), response, length), c.apduResult);
    if (c.apduResult == 0) {
      EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_INVALID_HANDLE);
    }
    if (other.joinable()) other.join();
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(ConnectionOf(card), nullptr);
    if (c.connect) QV7200_DisconnectCard(reader().connections[1]->handle);
    device().script.clear();
    ClearWritten();
  }
}

// A card or tag command on another thread while an APDU's first piece is on the link waits for
// the whole APDU: the card never takes the tail piece for a command of its own.
TEST_F(TransmitTest, CardCommandsOnAnotherThreadNeverLandBetweenAnApdusPieces) {
  struct Case {
    const char* name;
    std::function<void(QVReaderHandle)> call;
    std::uint8_t command;
  };
  const Case cases[] = {{"halt",
                         [](QVReaderHandle reader) {
                           const CardInfo info{0x10, {0xB1, 0xB2, 0xB3, 0xB4}, 4};
                           QV7200_HaltCard(reader, &info);
                         },
                         kHaltA},
                        {"Mifare read",
                         [](QVReaderHandle reader) {
                           std::uint8_t block[16];
                           std::uint8_t length = sizeof block;
                           QV7200_MifareRead(reader, 4, block, &length);
                         },
                         command::kMifareRead},
                        {"ISO 15693 raw exchange",
                         [](QVReaderHandle reader) {
                           const std::uint8_t request[] = {0x26, 0x01, 0x00};
                           std::uint8_t reply[64];
                           std::uint32_t length = sizeof reply;
                           QV7200_ISO15693FreeRead(reader, request, sizeof request, reply, &length);
                         },
                         command::kIso15693FreeRead}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVCardHandle card = ConnectedCard(16);
    Answer(127);
    Answer(0, {0x90, 0x00});
    std::thread other;
    device().onWrite = [&] {
      device().onWrite = nullptr;
      other = std::thread([&] { c.call(reader_); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it reach the reader
    };
    Bytes response(8);
    std::uint32_t length = 8;
    EXPECT_EQ(Transmit(card, Apdu(20), response, length), 1u) << QVLIB_GetLastError();
    other.join();
    const std::vector<std::uint8_t> commands = Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], kMorePieces);
    EXPECT_EQ(commands[1], kPiece);
    EXPECT_EQ(commands[2], c.command);
    QV7200_DisconnectCard(card);
    ClearWritten();
  }
}

TEST_F(TransmitTest, ExchangesWithOneCardAreSpacedBy5Milliseconds) {
  QVCardHandle card = ListAndConnect(kTypeARecord, 1);
  const std::uint32_t activated = fake().clock;
  Bytes response(8);
  std::uint32_t length = 8;
  Answer(0, {0x90, 0x00});
  ASSERT_EQ(Transmit(card, Apdu(4), response, length), 1u);
  EXPECT_GE(device().writeTimes.at(0) - activated, 5u);  // counted from the activation
  const std::uint32_t firstEnded = fake().clock;

  Answer(0, {0x90, 0x00});
  length = 8;
  ASSERT_EQ(Transmit(card, Apdu(4), response, length), 1u);
  EXPECT_GE(device().writeTimes.at(1) - firstEnded, 5u);
  EXPECT_FALSE(fake().sleeps.empty());  // it slept rather than polled the clock

  // With the spacing already passed, nothing waits; the pieces of one APDU are not spaced.
  fake().sleeps.clear();
  fake().clock += 5;
  Answer(127);
  Answer(0, {0x90, 0x00});
  length = 8;
  ASSERT_EQ(Transmit(card, Apdu(40), response, length), 1u);
  EXPECT_TRUE(fake().sleeps.empty());

  // The clock read as earlier than the last exchange also counts by distance.
  ConnectionOf(card)->lastExchange = fake().clock + 3;
  Answer(0, {0x90, 0x00});
  length = 8;
  ASSERT_EQ(Transmit(card, Apdu(4), response, length), 1u);
  EXPECT_FALSE(fake().sleeps.empty());
}

TEST_F(TransmitTest, SegmentSizeZeroReadBackIsRefusedWithoutTraffic) {
  QVCardHandle card = ConnectedCard(32);
  Answer(0, State(0x10, 1, 0));  // the next listing reads the card's state back with size 0
  ListAndConnect(kOtherTypeARecord, 2);
  ASSERT_EQ(ConnectionOf(card)->MaxSegment(), 0);
  ClearWritten();
  Bytes response(8);
  std::uint32_t length = 8;
  EXPECT_EQ(Transmit(card, Apdu(4), response, length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_TRUE(Written().empty());
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

class UsbTransmitTest : public TransmitTest {
 protected:
  UsbTransmitTest() { path_ = kUsbPath; }
};

// While a cancelled operation of the reader has not completed, an APDU fails at once with
// ERROR_IO_INCOMPLETE: nothing was sent, so the card's link stays open and the next APDU works.
TEST_F(UsbTransmitTest, OutstandingCancelFailsTheApduButKeepsTheLink) {
  QVCardHandle card = ConnectedCard(32);
  device().cancelIgnored = true;
  device().script.push_back(fake::Reply{});  // a reader query that never gets its reply
  EXPECT_EQ(QV7200_GetReaderInfo(reader_, nullptr), 0u);
  ClearWritten();

  Bytes response(8, 0xEE);
  std::uint32_t length = 8;
  EXPECT_EQ(Transmit(card, Apdu(4), response, length), 0u);
  EXPECT_EQ(QVLIB_GetLastError(), QV_ERROR_IO_INCOMPLETE);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(LinkOpen(card));

  fake::Deliver(kUsbPath, fake::UsbReply(Frame(0)));  // the driver completes the read at last
  device().cancelIgnored = false;
  Answer(0, {0x90, 0x00});
  length = 8;
  EXPECT_EQ(Transmit(card, Apdu(4), response, length), 1u) << QVLIB_GetLastError();
  EXPECT_EQ(Bytes(response.begin(), response.begin() + 2), (Bytes{0x90, 0x00}));
}

}  // namespace
}  // namespace qv::testing
