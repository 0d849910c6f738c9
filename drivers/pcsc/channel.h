// SPDX-License-Identifier: MIT
// One reader as pcscd sees it: one slot, holding the first card the reader finds in its field.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atr.h"
#include "field_card.h"
#include "pseudo_apdu.h"
#include "qvlib.h"

namespace qvifd {

// What a channel operation reports, in the handler's own terms (mapped to IFD codes by the
// entry points).
enum class Outcome { kOk, kNoCard, kCommunication, kBufferTooSmall, kNoDevice, kRefused };

class Channel {
 public:
  ~Channel() { Close(); }

  // Opens the reader at `deviceName`: a serial port as /dev/NAME or \\.\NAME, or a USB driver
  // socket's path.
  Outcome Open(const char* deviceName);
  void Close();

  // Finds the first card (ISO 14443 with a wake-up request, then an ISO 15693 tag), connects an
  // ISO 14443-4 card, and gives the card's answer to reset.
  Outcome PowerUp(Atr& atr);
  void PowerDown();
  // kOk: this card (or, idle, a card) is in the field; kNoCard: none; kCommunication: the reader
  // does not answer.
  Outcome Presence();
  Atr atr();

  // One command APDU to the card, or a class-FF command answered here. `response` holds the
  // capacity on entry and the response length on return.
  Outcome Transmit(std::span<const std::uint8_t> command, std::uint8_t* response,
                   std::uint32_t* responseLength);

  // The protocol pcscd set for the powered card (SCARD_PROTOCOL_T0 or _T1), 0 when none is.
  void SetProtocol(std::uint32_t protocol);
  std::uint32_t Protocol();

  // The reader's information record as read at its open.
  std::optional<ReaderInfo> Identity();
  // The reader functions of SCardControl: the information record read now, and the RF field.
  Outcome ReadReaderInfo(ReaderInfo& info);
  Outcome SwitchField(bool on);

 private:
  using Clock = std::chrono::steady_clock;

  // The library's reader, reopened after it was lost.
  QVReaderHandle Reader();
  bool ReaderAnswers();
  void LoseReader();
  void ResetField();
  // kCommunication after the reader is lost, else `whenAnswering`.
  Outcome CheckReader(Outcome whenAnswering);

  std::optional<FieldCard> LookForCard();
  Outcome PowerUp(const FieldCard& card);
  bool PoweredCardPresent();
  bool ConnectedCardPresent();
  bool StorageCardPresent();
  void Forget();
  bool StorageCard() const { return card_.kind != CardKind::kIso14443_4; }

  // The pseudo-APDUs (pseudo_answers.cpp); each answers with a status word and puts data into
  // `out`.
  std::uint16_t Answer(const PseudoCommand& command, std::span<std::uint8_t> out,
                       std::size_t& stored);
  std::uint16_t Answer(const GetData& command, std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const LoadKey& command);
  std::uint16_t Answer(const Authenticate& command);
  std::uint16_t Answer(const ReadBinary& command, std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const UpdateBinary& command);
  void StorageCardAnswered() { lastAnswer_ = Clock::now(); }
  Outcome TransmitToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                         std::uint32_t* responseLength);
  Outcome SendToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                     std::uint32_t* responseLength);

  std::mutex mutex_;
  std::string path_;  // the library's device path
  QVReaderHandle reader_ = nullptr;
  std::optional<ReaderInfo> identity_;
  bool fieldOn_ = true;                // as the application left it through SCardControl
  QVCardHandle connection_ = nullptr;  // the connected ISO 14443-4 card
  bool powered_ = false;
  FieldCard card_;                     // the powered card
  std::optional<FieldCard> lastSeen_;  // the card an idle poll last reported present
  // The powered card was given up with its reader: pcscd is told of its removal at the next poll,
  // so that it powers the card up again once it is found.
  bool removalPending_ = false;
  std::uint32_t protocol_ = 0;
  Atr atr_;
  // The reader's volatile key slots: they belong to the reader, not to a card, so they survive
  // every power-down and reset until the channel closes.
  std::array<std::optional<MifareKey>, kVolatileKeySlots> keys_;
  Clock::time_point lastAnswer_{};  // the storage card's last successful command
};

}  // namespace qvifd
