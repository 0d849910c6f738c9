#include "channel.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace qvifd {
namespace {

constexpr std::uint32_t kSearchBothTypes = 0x03;
constexpr std::uint32_t kWakeUp = 1;
constexpr std::uint32_t kNoSearch = 0;
constexpr std::uint8_t kCardSlot = 0;
constexpr std::uint8_t kMaxApduBuffer = 0xFF;

// A storage card that answered a command this recently is taken as present without asking the
// field again: a new search would end its authentication.
constexpr auto kStorageCardQuiet = std::chrono::seconds(2);

bool SameCard(const CardInfo& a, const CardInfo& b) {
  return a.type == b.type && a.uidLength == b.uidLength &&
         std::memcmp(a.uid, b.uid, std::min<std::size_t>(a.uidLength, sizeof a.uid)) == 0;
}

// A type A card's family, from the low nibble of its type byte as the reader reports it: 0 is a
// card that can be activated for the block protocol, 1 to 3 the Mifare Classic storage cards.
std::optional<CardKind> StorageKindOf(const CardInfo& info) {
  if ((info.type & 0xF0) != 0x10) return std::nullopt;
  switch (info.type & 0x0F) {
    case 0x1:
      return CardKind::kMifareClassic1K;
    case 0x2:
      return CardKind::kMifareClassic4K;
    case 0x3:
      return CardKind::kMifareMini;
    default:
      return std::nullopt;
  }
}

Outcome OutcomeOfTransmitError(std::uint32_t code) {
  return code == QV_SCARD_E_INSUFFICIENT_BUFFER ? Outcome::kBufferTooSmall
                                                : Outcome::kCommunication;
}

// Puts `data` (cut to what `expected` asks for, 0 = all) and its status word's data part into
// `out`; returns the status word under the Le rules of GET DATA.
std::uint16_t AnswerWithData(std::span<const std::uint8_t> data, std::uint32_t expected,
                             std::span<std::uint8_t> out, std::size_t& stored) {
  if (expected != 0 && expected < data.size())
    return static_cast<std::uint16_t>(sw::kWrongLe | data.size());
  if (data.size() > out.size()) return sw::kWrongLength;
  std::copy(data.begin(), data.end(), out.begin());
  stored = data.size();
  return expected > data.size() ? sw::kEndOfData : sw::kSuccess;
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

}  // namespace

Outcome Channel::Open(const char* deviceName) {
  std::lock_guard lock(mutex_);
  if (reader_ != nullptr) return Outcome::kOk;
  reader_ = QV7200_OpenReader(LibraryPathOf(deviceName).c_str());
  if (reader_ == nullptr) return Outcome::kNoDevice;
  // A reader closed by an earlier session switched its field off.
  QV7200_SwitchRFField(reader_, 1);
  return Outcome::kOk;
}

void Channel::Close() {
  std::lock_guard lock(mutex_);
  Forget();
  if (reader_ != nullptr) QV7200_CloseReader(reader_);
  reader_ = nullptr;
}

void Channel::Forget() {
  if (card_ != nullptr) QV7200_DisconnectCard(card_);
  card_ = nullptr;
  powered_ = false;
  atr_ = Atr{};
  keys_ = {};
}

std::optional<CardInfo> Channel::FindCard() {
  CardInfo info{};
  if (QV7200_ListCard(reader_, kSearchBothTypes, &info, kWakeUp) == 0) return std::nullopt;
  return info;
}

Outcome Channel::PowerUp(Atr& atr) {
  std::lock_guard lock(mutex_);
  Forget();
  if (reader_ == nullptr) return Outcome::kNoDevice;
  const std::optional<CardInfo> found = FindCard();
  if (!found) return Outcome::kNoCard;
  info_ = *found;
  if (const std::optional<CardKind> storage = StorageKindOf(info_)) {
    // A storage card is driven through the reader's Mifare Classic commands, not connected.
    kind_ = *storage;
    lastAnswer_ = Clock::now();
  } else {
    std::uint8_t slot = kCardSlot;
    card_ = QV7200_ConnectCard(reader_, &info_, &slot);
    if (card_ == nullptr) return Outcome::kCommunication;
    kind_ = CardKind::kIso14443_4;
  }
  // The reader gives no historical bytes of the card's own.
  atr_ = BuildAtr(kind_);
  atr = atr_;
  powered_ = true;
  return Outcome::kOk;
}

void Channel::PowerDown() {
  std::lock_guard lock(mutex_);
  Forget();
}

bool Channel::Present() {
  std::lock_guard lock(mutex_);
  if (reader_ == nullptr) return false;
  if (powered_) return StorageCard() ? StorageCardPresent() : ConnectedCardPresent();
  // An idle field: search with wake-up, then halt the card found so that the next wake-up (the
  // power-up) finds it again.
  const std::optional<CardInfo> found = FindCard();
  if (found) QV7200_HaltCard(reader_, &*found);
  return found.has_value();
}

// An active card does not answer a search; its presence is judged through its connection. The
// search with no type asked for only reads the card's protocol state back from the reader,
// which shows the link closed once the card has left. An exchange with a too-short command then
// tells, without traffic, whether the link is open (refused as a bad argument) or closed.
bool Channel::ConnectedCardPresent() {
  CardInfo ignored{};
  QV7200_ListCard(reader_, kNoSearch, &ignored, 0);
  std::uint8_t probe[2] = {};
  std::uint32_t probeLength = sizeof probe;
  if (QV7200_TransmitAPDU(card_, probe, 0, probe, &probeLength) != 0) return true;
  return QVLIB_GetLastError() == QV_ERROR_INVALID_PARAMETER;
}

bool Channel::StorageCardPresent() {
  if (Clock::now() - lastAnswer_ < kStorageCardQuiet) return true;
  QV7200_HaltCard(reader_, &info_);
  const std::optional<CardInfo> found = FindCard();
  if (!found || !SameCard(*found, info_)) return false;
  // The new search ended any authentication: the application authenticates again.
  lastAnswer_ = Clock::now();
  return true;
}

Outcome Channel::Transmit(std::span<const std::uint8_t> command, std::uint8_t* response,
                          std::uint32_t* responseLength) {
  std::lock_guard lock(mutex_);
  if (!powered_) return Outcome::kNoCard;
  if (!IsPseudoApdu(command)) return TransmitToCard(command, response, responseLength);

  std::array<std::uint8_t, kMaxApduBuffer> data{};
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
  if (QV7200_TransmitAPDU(card_, command.data(), static_cast<std::uint32_t>(command.size()),
                          response, &length) == 0)
    return OutcomeOfTransmitError(QVLIB_GetLastError());
  *responseLength = length;
  return Outcome::kOk;
}

std::uint16_t Channel::Answer(const PseudoCommand& command, std::span<std::uint8_t> out,
                              std::size_t& stored) {
  return std::visit(
      [&](const auto& decoded) -> std::uint16_t {
        using T = std::decay_t<decltype(decoded)>;
        if constexpr (std::is_same_v<T, std::uint16_t>) {
          return decoded;  // refused by its format
        } else if constexpr (std::is_same_v<T, GetData> || std::is_same_v<T, ReadBinary>) {
          return Answer(decoded, out, stored);
        } else {
          return Answer(decoded);
        }
      },
      command);
}

std::uint16_t Channel::Answer(const GetData& command, std::span<std::uint8_t> out,
                              std::size_t& stored) {
  if (!command.historical)
    return AnswerWithData({info_.uid, std::min<std::size_t>(info_.uidLength, sizeof info_.uid)},
                          command.expected, out, stored);
  // Historical bytes come from a card's answer to select, which a storage card does not have;
  // an ISO 14443-4 card's are not given by the reader, so there are none to return.
  if (StorageCard()) return sw::kFunctionNotSupported;
  return AnswerWithData({}, command.expected, out, stored);
}

std::uint16_t Channel::Answer(const LoadKey& command) {
  if (!StorageCard()) return sw::kCommandIncompatible;
  keys_[command.keyNumber] = command.key;
  return sw::kSuccess;
}

std::uint16_t Channel::Answer(const Authenticate& command) {
  if (!StorageCard()) return sw::kCommandIncompatible;
  const std::optional<MifareKey>& key = keys_[command.keyNumber];
  if (!key) return sw::kKeyNumberInvalid;
  if (QV7200_MifareAuthKey(reader_, command.keyType, key->data(), command.block, info_.uid) == 0)
    return sw::kNoInformation;
  lastAnswer_ = Clock::now();
  return sw::kSuccess;
}

std::uint16_t Channel::Answer(const ReadBinary& command, std::span<std::uint8_t> out,
                              std::size_t& stored) {
  if (!StorageCard()) return sw::kCommandIncompatible;
  std::uint8_t block[kMifareBlockBytes] = {};
  std::uint8_t length = sizeof block;
  if (QV7200_MifareRead(reader_, command.block, block, &length) == 0 || length < command.expected)
    return sw::kSecurityNotSatisfied;
  lastAnswer_ = Clock::now();
  std::copy_n(block, command.expected, out.begin());
  stored = command.expected;
  return sw::kSuccess;
}

std::uint16_t Channel::Answer(const UpdateBinary& command) {
  if (!StorageCard()) return sw::kCommandIncompatible;
  if (QV7200_MifareWrite(reader_, command.block, command.data.data(),
                         static_cast<std::uint32_t>(command.data.size())) == 0)
    return sw::kSecurityNotSatisfied;
  lastAnswer_ = Clock::now();
  return sw::kSuccess;
}

}  // namespace qvifd
