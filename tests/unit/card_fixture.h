// SPDX-License-Identifier: MIT
// A QV7200 reader on a serial port (or, when a test sets path_, a USB device) with helpers to list,
// connect and script ISO 14443 cards.
#pragma once

#include <string>
#include <vector>

#include "closing_fixture.h"
#include "iso14443/card_connection.h"
#include "iso14443/card_registry.h"

namespace qv::testing {

using fake::Bytes;
using fake::Frame;
using fake::SerialReply;

// Command bytes on the wire.
inline constexpr std::uint8_t kLoad = 7, kSave = 8, kSearchA = 16, kHaltA = 17, kSearchB = 18,
                              kHaltB = 19, kActivate = 20, kPiece = 21, kMorePieces = 0x95,
                              kDeselect = 22;

inline const Bytes kTypeARecord = {0x10, 0xA1, 0xA2, 0xA3, 0xA4};
inline const Bytes kOtherTypeARecord = {0x10, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

// A 5-byte protocol state: link flags, the CID byte, byte 3 and the segment size.
inline Bytes State(std::uint8_t flags, std::uint8_t cidByte, std::uint8_t maxSegment = 32,
                   std::uint8_t byte3 = 0x33) {
  return {flags, 0x11, cidByte, byte3, maxSegment};
}

class CardTest : public ClosingReaderTest {
 protected:
  void SetUp() override {
    ClosingReaderTest::SetUp();
    reader_ = OpenTracked(path_);
  }

  fake::FakeDevice& device() { return Device(path_); }
  fake::Reply ReplyOf(const Bytes& wire) const {
    return path_ == kSerialPath ? SerialReply(wire) : fake::UsbReply(wire);
  }
  Reader& reader() { return ReaderOf(reader_); }

  // The reply to the next frame that has no reply of its own command scripted.
  void Answer(std::uint8_t status, const Bytes& data = {}) {
    device().script.push_back(ReplyOf(Frame(status, data)));
  }
  // The reply to the next frame of `command`. Frames of other commands, such as the state moves
  // around a listing or a connect, get the default reply: status 0 without data, which a state
  // read-back ignores.
  void AnswerTo(std::uint8_t command, std::uint8_t status, const Bytes& data = {}) {
    device().scriptByCommand[command].push_back(ReplyOf(Frame(status, data)));
  }
  // The next frame written fails in transport.
  void FailNextWrite() { device().writeErrors.push_back(22); }

  void ClearWritten() {
    device().written.clear();
    device().writeTimes.clear();
  }
  const std::vector<Bytes>& Written() { return device().written; }
  // The command byte of each frame written.
  std::vector<std::uint8_t> Commands() {
    std::vector<std::uint8_t> commands;
    for (const Bytes& frame : Written()) commands.push_back(frame[0]);
    return commands;
  }

  // Lists the card of `record` as the reader's last card.
  void List(const Bytes& record) {
    AnswerTo(kSearchA, 0, record);
    CardInfo info{};
    ASSERT_EQ(QV7200_ListCard(reader_, 1, &info, 0), 1u) << QVLIB_GetLastError();
  }
  // Connects the last listed card under `slot`, the reader answering with `state`; the frames
  // written so far are forgotten.
  QVCardHandle Connect(std::uint8_t slot, const Bytes& state) {
    AnswerTo(kActivate, 0, state);
    CardInfo info{0x10, {}, 4};
    QVCardHandle card = QV7200_ConnectCard(reader_, &info, &slot);
    EXPECT_NE(card, nullptr) << QVLIB_GetLastError();
    ClearWritten();
    return card;
  }
  // Lists and connects a card with the link open, CID `slot` and the given segment size.
  QVCardHandle ListAndConnect(const Bytes& record, std::uint8_t slot,
                              std::uint8_t maxSegment = 32) {
    List(record);
    return Connect(slot, State(0x10, slot, maxSegment));
  }

  static CardConnection* ConnectionOf(QVCardHandle card) {
    return CardRegistry::Instance().Find(card);
  }

  const char* path_ = kSerialPath;
  QVReaderHandle reader_ = nullptr;
};

}  // namespace qv::testing
