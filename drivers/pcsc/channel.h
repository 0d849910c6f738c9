// SPDX-License-Identifier: MIT
// One reader as pcscd sees it: one slot, holding the first card the reader finds in its field.
// Power, transmit and the reader functions are in channel.cpp, presence in presence.cpp, the
// giving up and reopening of a reader that stops answering in recovery.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "atr.h"
#include "field_card.h"
#include "long_response.h"
#include "pseudo_apdu.h"
#include "qvlib.h"
#include "slot.h"

namespace qvifd {

// What a channel operation reports, in the handler's own terms (mapped to IFD codes by the
// entry points).
enum class Outcome {
  kOk,
  kNoCard,
  kUnpowered,  // a card may be in the field, but none is powered: no exchange can reach it
  kCommunication,
  kBufferTooSmall,
  kNoDevice,
};

// The reader's information record, or nullopt when the reader does not give it.
std::optional<ReaderInfo> ReadIdentity(QVReaderHandle reader);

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

  // One command APDU to the powered card, or a class-FF command answered here. `response` holds
  // the capacity on entry and the response length on return.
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
  // Recovery (recovery.cpp): the library's reader, reopened after it was lost.
  QVReaderHandle Reader();
  bool ReaderAnswers();
  void LoseReader();
  void ResetField();
  // kCommunication after the reader is lost, else `whenAnswering`.
  Outcome CheckReader(Outcome whenAnswering);

  // Presence (presence.cpp).
  std::optional<FieldCard> LookForCard();
  Outcome IdlePresence();
  bool PoweredCardPresent(slot::Powered& powered);
  bool ConnectedCardPresent(QVCardHandle connection);
  bool StorageCardPresent(slot::Powered& powered);

  Outcome PowerUp(const FieldCard& card);
  Outcome Connect(slot::Powered& powered);
  // Ends the powered card's connection: the card stays as the one last reported present.
  void Forget();
  bool FieldOn() const { return !std::holds_alternative<slot::FieldOff>(slot_); }
  // The powered ISO 14443-4 card's connection, read anew at each exchange: a lost reader ends it.
  QVCardHandle Connection() const;

  // The pseudo-APDUs (pseudo_answers.cpp); each answers with a status word and puts data into
  // `out`.
  std::uint16_t AnswerPseudoApdu(const PseudoCommand& command, slot::Powered& powered,
                                 std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const GetData& command, const slot::Powered& powered,
                       std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const LoadKey& command, slot::Powered&);
  std::uint16_t Answer(const Authenticate& command, slot::Powered& powered);
  std::uint16_t Answer(const ReadBinary& command, slot::Powered& powered,
                       std::span<std::uint8_t> out, std::size_t& stored);
  std::uint16_t Answer(const UpdateBinary& command, slot::Powered& powered);
  void SelectAgain();
  Outcome TransmitToCard(const slot::Powered& powered, std::span<const std::uint8_t> command,
                         std::uint8_t* response, std::uint32_t* responseLength);
  Outcome SendToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                     std::uint32_t* responseLength);

  std::mutex mutex_;
  std::string path_;  // the library's device path
  QVReaderHandle reader_ = nullptr;
  std::optional<ReaderInfo> identity_;
  Slot slot_ = slot::Empty{};
  // The reader's volatile key slots: they belong to the reader, not to a card, so they survive
  // every power-down and reset until the channel closes.
  std::array<std::optional<MifareKey>, kVolatileKeySlots> keys_;
  // What the powered card's last response left for the client's GET RESPONSE.
  ResponseQueue response_;
};

}  // namespace qvifd
