// SPDX-License-Identifier: MIT
#include "channel.h"

#include <algorithm>
#include <string_view>

#include "long_response.h"
#include "qvlib.hpp"

namespace qvifd {
namespace {

constexpr std::uint8_t kCardSlot = 0;
constexpr std::uint32_t kProtocolT1 = 2;     // SCARD_PROTOCOL_T1
constexpr std::size_t kMaxPseudoData = 255;  // a short response
constexpr std::size_t kMaxReply = 258;       // the reader's longest reply: 256 bytes and SW

// pcscd takes a reader entry only when its device name is a file that exists, so a serial port
// comes as /dev/NAME: the library's name for it is \\.\NAME. A USB driver socket's path is
// the library's own.
std::string LibraryPathOf(const char* deviceName) {
  constexpr std::string_view kDevices = "/dev/";
  const std::string_view name(deviceName);
  if (name.starts_with(kDevices)) return "\\\\.\\" + std::string(name.substr(kDevices.size()));
  return std::string(name);
}

}  // namespace

Outcome Channel::Open(const char* deviceName) {
  std::lock_guard lock(mutex_);
  if (reader_ != nullptr) return Outcome::kOk;
  path_ = LibraryPathOf(deviceName);
  reader_ = QV7200_OpenReader(path_.c_str());
  if (reader_ == nullptr) return Outcome::kNoDevice;
  // A reader closed by an earlier session switched its field off.
  QV7200_SwitchRFField(reader_, 1);
  identity_ = ReadIdentity(reader_);
  return Outcome::kOk;
}

void Channel::Close() {
  std::lock_guard lock(mutex_);
  Forget();
  slot_ = slot::Empty{};
  if (reader_ != nullptr) QV7200_CloseReader(reader_);
  reader_ = nullptr;
  path_.clear();
}

// The loaded keys stay: they are the reader's.
void Channel::Forget() {
  response_.Clear();
  const auto* powered = std::get_if<slot::Powered>(&slot_);
  if (powered == nullptr) return;
  if (powered->connection != nullptr) QV7200_DisconnectCard(powered->connection);
  const FieldCard card = powered->card;
  slot_ = slot::Present{card};
}

QVCardHandle Channel::Connection() const {
  const auto* powered = std::get_if<slot::Powered>(&slot_);
  return powered != nullptr ? powered->connection : nullptr;
}

Outcome Channel::PowerUp(Atr& atr) {
  std::lock_guard lock(mutex_);
  Forget();
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (!FieldOn()) return Outcome::kNoCard;
  const std::optional<FieldCard> found = LookForCard();
  if (!found) return CheckReader(Outcome::kNoCard);
  const Outcome outcome = PowerUp(*found);
  if (outcome == Outcome::kOk) atr = std::get<slot::Powered>(slot_).atr;
  return outcome;
}

// A failed power-up leaves the slot as it was: the card last reported present is still the one a
// poll compares with, and a removal still owed to pcscd is still owed.
Outcome Channel::PowerUp(const FieldCard& card) {
  slot::Powered powered;
  powered.card = card;
  if (!powered.StorageCard()) {
    const Outcome connected = Connect(powered);
    if (connected != Outcome::kOk) return connected;
  }
  if (powered.StorageCard()) {
    // A storage card is driven through the reader's Mifare Classic or ISO 15693 commands, not
    // connected. A type A card of no known storage family is a Type 2 tag when it answers a
    // Type 2 READ: the pages it gives are then its memory.
    if (powered.card.kind == CardKind::kIso14443A3 && AnswersType2Read(reader_, powered.card))
      powered.card.kind = CardKind::kType2Tag;
    powered.lastAnswer = slot::Clock::now();
  }
  // The reader gives no historical bytes of the card's own.
  powered.atr = BuildAtr(powered.card.kind);
  powered.protocol = kProtocolT1;
  slot_ = std::move(powered);
  return Outcome::kOk;
}

// Activates the ISO 14443-4 card. A type A card that the reader refuses to activate (it lacks
// the block protocol, whatever family its type byte named) holds no link, and is a storage card.
Outcome Channel::Connect(slot::Powered& powered) {
  std::uint8_t slotNumber = kCardSlot;
  powered.connection = QV7200_ConnectCard(reader_, &powered.card.info, &slotNumber);
  if (powered.connection != nullptr) return Outcome::kOk;
  if (QVLIB_GetLastError() == QV_SCARD_E_UNSUPPORTED_FEATURE) {
    if (qv::IsTypeB(powered.card.info.type)) return Outcome::kCommunication;
    powered.card.kind = CardKind::kIso14443A3;
    return Outcome::kOk;
  }
  if (!ReaderAnswers()) {
    LoseReader();
    return Outcome::kCommunication;
  }
  // The activation may have reached the card and left it holding a link: a field reset frees it,
  // so that the next poll finds it again.
  ResetField();
  return Outcome::kCommunication;
}

void Channel::PowerDown() {
  std::lock_guard lock(mutex_);
  Forget();
}

Atr Channel::atr() {
  std::lock_guard lock(mutex_);
  const auto* powered = std::get_if<slot::Powered>(&slot_);
  return powered != nullptr ? powered->atr : Atr{};
}

void Channel::SetProtocol(std::uint32_t protocol) {
  std::lock_guard lock(mutex_);
  if (auto* powered = std::get_if<slot::Powered>(&slot_)) powered->protocol = protocol;
}

std::uint32_t Channel::Protocol() {
  std::lock_guard lock(mutex_);
  const auto* powered = std::get_if<slot::Powered>(&slot_);
  return powered != nullptr ? powered->protocol : 0;
}

// An exchange with no card powered says so, never that the field is empty: pcscd takes "not
// present" from a transmit for an empty reader without a removal event, and its presence polls
// would then never tell it otherwise. A card unpowered by one client while another exchanges
// APDUs is still in the field; pcscd powers it again at the next connect.
Outcome Channel::Transmit(std::span<const std::uint8_t> command, std::uint8_t* response,
                          std::uint32_t* responseLength) {
  std::lock_guard lock(mutex_);
  auto* powered = std::get_if<slot::Powered>(&slot_);
  if (powered == nullptr) return Outcome::kUnpowered;
  if (!IsPseudoApdu(command)) return TransmitToCard(*powered, command, response, responseLength);

  std::array<std::uint8_t, kMaxPseudoData> data{};
  std::size_t stored = 0;
  const std::uint16_t status = AnswerPseudoApdu(ParsePseudoApdu(command), *powered, data, stored);
  if (*responseLength < stored + 2) return Outcome::kBufferTooSmall;
  std::copy_n(data.begin(), stored, response);
  response[stored] = static_cast<std::uint8_t>(status >> 8);
  response[stored + 1] = static_cast<std::uint8_t>(status & 0xFF);
  *responseLength = static_cast<std::uint32_t>(stored + 2);
  return Outcome::kOk;
}

// `powered` is read before the first exchange only: an exchange that loses the reader ends it.
Outcome Channel::TransmitToCard(const slot::Powered& powered, std::span<const std::uint8_t> command,
                                std::uint8_t* response, std::uint32_t* responseLength) {
  if (powered.StorageCard()) {
    // A storage card takes only the class-FF commands.
    if (*responseLength < 2) return Outcome::kBufferTooSmall;
    response[0] = sw::kClassNotSupported >> 8;
    response[1] = sw::kClassNotSupported & 0xFF;
    *responseLength = 2;
    return Outcome::kOk;
  }
  if (*responseLength < 2) return Outcome::kBufferTooSmall;
  const CardExchange exchange = [this](std::span<const std::uint8_t> apdu, std::uint8_t* out,
                                       std::uint32_t* outLength) {
    return SendToCard(apdu, out, outLength) == Outcome::kOk;
  };
  // The client's GET RESPONSE takes what an earlier response left; any other command goes to the
  // card, and what was left is gone.
  if (!response_.Holds() || !IsGetResponse(command)) {
    std::uint8_t reply[kMaxReply];
    std::uint32_t length = sizeof reply;
    if (const Outcome sent = SendToCard(command, reply, &length); sent != Outcome::kOk) {
      response_.Clear();
      return sent;
    }
    response_.Start({reply, length});
  }
  if (!response_.Deliver(ExpectedLength(command), exchange, response, *responseLength,
                         responseLength)) {
    response_.Clear();
    return Outcome::kCommunication;
  }
  return Outcome::kOk;
}

Outcome Channel::SendToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                            std::uint32_t* responseLength) {
  const QVCardHandle connection = Connection();
  if (connection == nullptr) return Outcome::kCommunication;  // given up with its reader
  if (QV7200_TransmitAPDU(connection, command.data(), static_cast<std::uint32_t>(command.size()),
                          response, responseLength) != 0)
    return Outcome::kOk;
  switch (QVLIB_GetLastError()) {
    case QV_SCARD_E_INSUFFICIENT_BUFFER:
      return Outcome::kBufferTooSmall;
    case QV_SCARD_W_UNRESPONSIVE_CARD:
      // The card or the reader did not answer; which one, the reader tells.
      return CheckReader(Outcome::kCommunication);
    default:
      return Outcome::kCommunication;
  }
}

std::optional<ReaderInfo> Channel::Identity() {
  std::lock_guard lock(mutex_);
  Reader();
  return identity_;
}

Outcome Channel::ReadReaderInfo(ReaderInfo& info) {
  std::lock_guard lock(mutex_);
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (QV7200_GetReaderInfo(reader_, &info) == 0) return CheckReader(Outcome::kCommunication);
  return Outcome::kOk;
}

// Switching the field off takes the power of a card pcscd keeps powered: its session ends, the
// next poll reports it gone, and once the field is on again the poll after finds it afresh. The
// driver cannot tell a client that holds the card from pcscd keeping it powered after its last
// client (both look the same from here); pcscd itself refuses the switch to a client while
// another one holds the card in a transaction or exclusively.
Outcome Channel::SwitchField(bool on) {
  std::lock_guard lock(mutex_);
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (QV7200_SwitchRFField(reader_, on ? 1 : 0) == 0) return CheckReader(Outcome::kCommunication);
  if (!on) {
    Forget();
    slot_ = slot::FieldOff{};
  } else if (!FieldOn()) {
    slot_ = slot::Empty{};
  }
  return Outcome::kOk;
}

}  // namespace qvifd
