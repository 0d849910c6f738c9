// SPDX-License-Identifier: MIT
#include "channel.h"

#include <algorithm>
#include <string_view>

#include <thread>
#include "long_response.h"

namespace qvifd {
namespace {

constexpr std::uint32_t kSearchBothTypes = 0x03;
constexpr std::uint32_t kWakeUp = 1;
constexpr std::uint32_t kNoSearch = 0;
constexpr std::uint8_t kCardSlot = 0;
constexpr std::uint32_t kProtocolT1 = 2;     // SCARD_PROTOCOL_T1
constexpr std::size_t kMaxPseudoData = 255;  // a short response
// A field reset keeps the field off this long, so that every card loses its power (ISO/IEC
// 14443-3 asks for at least 5 ms).
constexpr auto kFieldResetTime = std::chrono::milliseconds(10);

// A storage card that answered a command this recently is taken as present without asking the
// field again: a new search would end its authentication.
constexpr auto kStorageCardQuiet = std::chrono::seconds(2);

// A type A card's family, from the low nibble of its type byte as the reader reports it: 0 is a
// card that can be activated for the block protocol, 1 to 3 the Mifare Classic storage cards.
CardKind KindOf(const CardInfo& info) {
  if ((info.type & 0xF0) != 0x10) return CardKind::kIso14443_4;
  switch (info.type & 0x0F) {
    case 0x1:
      return CardKind::kMifareClassic1K;
    case 0x2:
      return CardKind::kMifareClassic4K;
    case 0x3:
      return CardKind::kMifareMini;
    default:
      return CardKind::kIso14443_4;
  }
}

// pcscd takes a reader entry only when its device name is a file that exists, so a serial port
// comes as /dev/NAME: the library's name for it is \\.\NAME. A USB driver socket's path is
// the library's own.
std::string LibraryPathOf(const char* deviceName) {
  constexpr std::string_view kDevices = "/dev/";
  const std::string_view name(deviceName);
  if (name.starts_with(kDevices)) return "\\\\.\\" + std::string(name.substr(kDevices.size()));
  return std::string(name);
}

std::optional<ReaderInfo> ReadIdentity(QVReaderHandle reader) {
  ReaderInfo info{};
  if (QV7200_GetReaderInfo(reader, &info) == 0) return std::nullopt;
  return info;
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
  if (reader_ != nullptr) QV7200_CloseReader(reader_);
  reader_ = nullptr;
  path_.clear();
}

// A reader lost to a failure in transport is opened again by the next call that needs it: a
// driver process restarted on the same path, or a serial line that came back, serves again
// without a pcscd restart.
QVReaderHandle Channel::Reader() {
  if (reader_ != nullptr || path_.empty()) return reader_;
  reader_ = QV7200_OpenReader(path_.c_str());
  if (reader_ == nullptr) return nullptr;
  // While the reader did not answer, a card may have been left in the middle of its activation,
  // holding a link that nobody will end and answering no search: a field reset starts every card
  // afresh.
  ResetField();
  identity_ = ReadIdentity(reader_);
  return reader_;
}

// A reader that refuses a command still answers; only a failure in transport means it is gone.
bool Channel::ReaderAnswers() {
  ReaderInfo info{};
  return QV7200_GetReaderInfo(reader_, &info) != 0 || QVLIB_GetLastError() == QV_ERROR_GEN_FAILURE;
}

void Channel::LoseReader() {
  if (powered_) removalPending_ = true;
  Forget();
  lastSeen_.reset();
  QV7200_CloseReader(reader_);
  reader_ = nullptr;
}

Outcome Channel::CheckReader(Outcome whenAnswering) {
  if (ReaderAnswers()) return whenAnswering;
  LoseReader();
  return Outcome::kCommunication;
}

void Channel::ResetField() {
  QV7200_SwitchRFField(reader_, 0);
  if (!fieldOn_) return;
  std::this_thread::sleep_for(kFieldResetTime);
  QV7200_SwitchRFField(reader_, 1);
}

// The loaded keys stay: they are the reader's.
void Channel::Forget() {
  if (connection_ != nullptr) QV7200_DisconnectCard(connection_);
  connection_ = nullptr;
  powered_ = false;
  card_ = FieldCard{};
  atr_ = Atr{};
  protocol_ = 0;
}

// ISO 14443 cards come first (type A before type B, with a wake-up request, so that a card left
// halted is found too); an ISO 15693 tag is the card of an otherwise empty field.
std::optional<FieldCard> Channel::LookForCard() {
  CardInfo info{};
  if (QV7200_ListCard(reader_, kSearchBothTypes, &info, kWakeUp) != 0) {
    FieldCard card;
    card.info = info;
    card.kind = KindOf(info);
    return card;
  }
  return FindTag(reader_);
}

Outcome Channel::PowerUp(Atr& atr) {
  std::lock_guard lock(mutex_);
  Forget();
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (!fieldOn_) return Outcome::kNoCard;
  const std::optional<FieldCard> found = LookForCard();
  if (!found) return CheckReader(Outcome::kNoCard);
  const Outcome outcome = PowerUp(*found);
  if (outcome == Outcome::kOk) atr = atr_;
  return outcome;
}

Outcome Channel::PowerUp(const FieldCard& card) {
  card_ = card;
  if (card_.kind == CardKind::kIso14443_4) {
    std::uint8_t slot = kCardSlot;
    connection_ = QV7200_ConnectCard(reader_, &card_.info, &slot);
    if (connection_ == nullptr) {
      card_ = FieldCard{};
      // A card the reader refused to activate holds no link.
      if (QVLIB_GetLastError() == QV_SCARD_E_UNSUPPORTED_FEATURE) return Outcome::kCommunication;
      if (!ReaderAnswers()) {
        LoseReader();
        return Outcome::kCommunication;
      }
      // The activation may have reached the card and left it holding a link: a field reset
      // frees it, so that the next poll finds it again.
      ResetField();
      return Outcome::kCommunication;
    }
  } else {
    // A storage card is driven through the reader's Mifare Classic or ISO 15693 commands, not
    // connected.
    StorageCardAnswered();
  }
  // The reader gives no historical bytes of the card's own.
  atr_ = BuildAtr(card_.kind);
  powered_ = true;
  protocol_ = kProtocolT1;
  lastSeen_ = card_;
  return Outcome::kOk;
}

void Channel::PowerDown() {
  std::lock_guard lock(mutex_);
  Forget();
}

Atr Channel::atr() {
  std::lock_guard lock(mutex_);
  return atr_;
}

void Channel::SetProtocol(std::uint32_t protocol) {
  std::lock_guard lock(mutex_);
  if (powered_) protocol_ = protocol;
}

std::uint32_t Channel::Protocol() {
  std::lock_guard lock(mutex_);
  return protocol_;
}

// Presence means this card: once the powered card is gone it is reported absent and forgotten,
// and the next poll looks for a card afresh. An idle poll that finds another card than the one it
// last reported gives a removal first and the new card at the poll after, so that an application
// never keeps the answer to reset of a card that has left.
Outcome Channel::Presence() {
  std::lock_guard lock(mutex_);
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (removalPending_) {
    removalPending_ = false;
    return Outcome::kNoCard;
  }
  if (!fieldOn_) return CheckReader(Outcome::kNoCard);
  if (powered_) {
    if (!ReaderAnswers()) {
      LoseReader();
      return Outcome::kCommunication;
    }
    if (PoweredCardPresent()) return Outcome::kOk;
    Forget();
    lastSeen_.reset();
    return Outcome::kNoCard;
  }
  const std::optional<FieldCard> found = LookForCard();
  if (!found) {
    lastSeen_.reset();
    return CheckReader(Outcome::kNoCard);
  }
  // Halted, the card is found again by the next wake-up (the power-up).
  if (!found->IsTag()) QV7200_HaltCard(reader_, &found->info);
  if (lastSeen_ && !SameCard(*lastSeen_, *found)) {
    lastSeen_.reset();
    return Outcome::kNoCard;
  }
  lastSeen_ = found;
  return Outcome::kOk;
}

bool Channel::PoweredCardPresent() {
  return StorageCard() ? StorageCardPresent() : ConnectedCardPresent();
}

// An active card does not answer a search, and an exchange with it could change its state; the
// reader follows its link instead. The listing that searches nothing reads the connected card's
// protocol state back from the reader, whose link flag is cleared once the card has left. An
// exchange with a too-short command then tells, without traffic, whether the link is open
// (refused as a bad argument) or closed.
bool Channel::ConnectedCardPresent() {
  CardInfo ignored{};
  QV7200_ListCard(reader_, kNoSearch, &ignored, 0);
  std::uint8_t probe[2] = {};
  std::uint32_t probeLength = sizeof probe;
  if (QV7200_TransmitAPDU(connection_, probe, 0, probe, &probeLength) != 0) return true;
  return QVLIB_GetLastError() == QV_ERROR_INVALID_PARAMETER;
}

bool Channel::StorageCardPresent() {
  if (Clock::now() - lastAnswer_ < kStorageCardQuiet) return true;
  if (card_.IsTag()) {
    // Addressed by its UID, only this tag answers.
    if (!TagAnswers(reader_, card_)) return false;
  } else {
    QV7200_HaltCard(reader_, &card_.info);
    const std::optional<FieldCard> found = LookForCard();
    if (!found || !SameCard(*found, card_)) return false;
    // The new search ended any authentication: the application authenticates again.
  }
  StorageCardAnswered();
  return true;
}

Outcome Channel::Transmit(std::span<const std::uint8_t> command, std::uint8_t* response,
                          std::uint32_t* responseLength) {
  std::lock_guard lock(mutex_);
  if (!powered_ || reader_ == nullptr) return Outcome::kNoCard;
  if (!IsPseudoApdu(command)) return TransmitToCard(command, response, responseLength);

  std::array<std::uint8_t, kMaxPseudoData> data{};
  std::size_t stored = 0;
  const std::uint16_t status = Answer(ParsePseudoApdu(command), data, stored);
  if (*responseLength < stored + 2) return Outcome::kBufferTooSmall;
  std::copy_n(data.begin(), stored, response);
  response[stored] = static_cast<std::uint8_t>(status >> 8);
  response[stored + 1] = static_cast<std::uint8_t>(status & 0xFF);
  *responseLength = static_cast<std::uint32_t>(stored + 2);
  return Outcome::kOk;
}

Outcome Channel::TransmitToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                                std::uint32_t* responseLength) {
  if (StorageCard()) {
    // A storage card takes only the class-FF commands.
    if (*responseLength < 2) return Outcome::kBufferTooSmall;
    response[0] = sw::kClassNotSupported >> 8;
    response[1] = sw::kClassNotSupported & 0xFF;
    *responseLength = 2;
    return Outcome::kOk;
  }
  std::uint32_t length = *responseLength;
  if (const Outcome sent = SendToCard(command, response, &length); sent != Outcome::kOk)
    return sent;
  const CardExchange exchange = [this](std::span<const std::uint8_t> apdu, std::uint8_t* out,
                                       std::uint32_t* outLength) {
    return SendToCard(apdu, out, outLength) == Outcome::kOk;
  };
  if (!GatherResponse(command, response, *responseLength, &length, exchange))
    return Outcome::kCommunication;
  *responseLength = length;
  return Outcome::kOk;
}

Outcome Channel::SendToCard(std::span<const std::uint8_t> command, std::uint8_t* response,
                            std::uint32_t* responseLength) {
  if (QV7200_TransmitAPDU(connection_, command.data(), static_cast<std::uint32_t>(command.size()),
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

// The field powers the card of a session under way: it is switched only while no card is
// powered.
Outcome Channel::SwitchField(bool on) {
  std::lock_guard lock(mutex_);
  if (Reader() == nullptr) return Outcome::kCommunication;
  if (powered_) return Outcome::kRefused;
  if (QV7200_SwitchRFField(reader_, on ? 1 : 0) == 0) return CheckReader(Outcome::kCommunication);
  fieldOn_ = on;
  if (!on) lastSeen_.reset();
  return Outcome::kOk;
}

}  // namespace qvifd
