// SPDX-License-Identifier: MIT
#include "cards/mifare_classic_card.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "cards/mifare_ndef_layout.h"

namespace qvemu {

namespace {

using mifare::DataOperation;
using mifare::TrailerOperation;

constexpr unsigned kTrailerGroup = 3;
constexpr std::uint8_t kTransportTrailer[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                                0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::size_t kAccessBitsAt = 6, kUserByteAt = 9, kKeyBAt = 10, kKeyBytes = 6;

const Bytes& checkedImage(const Bytes& image) {
  if (image.size() != MifareClassicCard::k1kBytes && image.size() != MifareClassicCard::k4kBytes)
    throw std::invalid_argument("a Mifare Classic image has 1024 or 4096 bytes");
  return image;
}

Bytes uidIn(const Bytes& image, std::size_t length) {
  checkedImage(image);
  return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
}

// SAK and the two ATQA bytes (least significant first) follow the UID and its check byte.
std::size_t sakAt(std::size_t uidLength) {
  return uidLength == 4 ? 5 : 7;
}

std::size_t memoryBytesOf(const std::string& size) {
  if (size == "1k" || size == "1K") return MifareClassicCard::k1kBytes;
  if (size == "4k" || size == "4K") return MifareClassicCard::k4kBytes;
  throw std::invalid_argument("a Mifare Classic \"size\" is \"1k\" or \"4k\"");
}

mifare::Key keyOf(std::uint8_t keyType) {
  return keyType == MifareClassicCard::kKeyTypeA ? mifare::Key::kA : mifare::Key::kB;
}

}  // namespace

MifareClassicCard::MifareClassicCard(Bytes uid, std::uint16_t atqa, std::uint8_t sak,
                                     std::size_t memoryBytes)
    : TypeACard(uid, atqa, sak, Iso14443Protocol{}, nullptr), memory_(memoryBytes, 0) {
  Bytes& block0 = memory_;
  std::copy(uid.begin(), uid.end(), block0.begin());
  std::size_t at = uid.size();
  if (uid.size() == 4) block0[at++] = checkByte(uid);
  block0[at++] = sak;
  block0[at++] = static_cast<std::uint8_t>(atqa);
  block0[at] = static_cast<std::uint8_t>(atqa >> 8);
  for (unsigned sector = 0; sector < mifare::sectorCount(memoryBytes); ++sector)
    std::copy(std::begin(kTransportTrailer), std::end(kTransportTrailer),
              blockAt(mifare::trailerOf(sector)));
}

MifareClassicCard::MifareClassicCard(Bytes image, std::size_t uidLength)
    : TypeACard(uidIn(image, uidLength),
                static_cast<std::uint16_t>(image[sakAt(uidLength) + 1] | image[sakAt(uidLength) + 2]
                                                                             << 8),
                image[sakAt(uidLength)], Iso14443Protocol{}, nullptr),
      memory_(std::move(image)) {}

std::size_t MifareClassicCard::uidLengthOf(const Bytes& image) {
  // A 4-byte UID is followed by its check byte, and its ATQA says single size (bits 7-6 0).
  const bool checkByteFits = image[4] == checkByte(std::span(checkedImage(image).data(), 4));
  return checkByteFits && (image[6] & 0xC0) == 0 ? 4 : 7;
}

std::shared_ptr<MifareClassicCard> MifareClassicCard::fromJson(const nlohmann::json& entry,
                                                               Bytes& uid) {
  // 0: no "size" given.
  const std::size_t size =
      entry.contains("size") ? memoryBytesOf(entry["size"].get<std::string>()) : 0;
  std::shared_ptr<MifareClassicCard> card;
  if (entry.contains("image")) {
    if (entry.contains("atqa") || entry.contains("sak"))
      throw std::invalid_argument("a Mifare image holds its own ATQA and SAK");
    Bytes image = readImageFile(entry["image"].get<std::string>());
    if (!uid.empty() && uid.size() != 4 && uid.size() != 7)
      throw std::invalid_argument("a Mifare Classic UID has 4 or 7 bytes");
    const std::size_t uidLength = uid.empty() ? uidLengthOf(image) : uid.size();
    card = std::make_shared<MifareClassicCard>(std::move(image), uidLength);
    if (size != 0 && size != card->image().size())
      throw std::invalid_argument("the Mifare image is not of the \"size\" given");
    if (!uid.empty() && uid != card->uid())
      throw std::invalid_argument("the \"uid\" is not the UID of the Mifare image");
  } else {
    if (uid.size() != 4 && uid.size() != 7)
      throw std::invalid_argument("a Mifare Classic UID has 4 or 7 bytes");
    const std::size_t bytes = size != 0 ? size : k1kBytes;
    const bool large = bytes == k4kBytes;
    const auto atqa = optionalHex(entry, "atqa", 2);
    const auto sak = optionalHex(entry, "sak", 1);
    // 1K cards announce SAK 08 and ATQA 0004, 4K cards 18 and 0002 (0044 and 0042 with 7-byte
    // UIDs).
    const std::uint16_t defaultAtqa =
        static_cast<std::uint16_t>((large ? 0x0002 : 0x0004) | (uid.size() == 7 ? 0x0040 : 0));
    card = std::make_shared<MifareClassicCard>(
        uid, atqa ? static_cast<std::uint16_t>((*atqa)[0] << 8 | (*atqa)[1]) : defaultAtqa,
        sak ? (*sak)[0] : static_cast<std::uint8_t>(large ? 0x18 : 0x08), bytes);
    // An NFC Forum tag: the fresh card's memory laid out with the MAD and the NDEF sectors.
    if (entry.contains("ndef"))
      card = std::make_shared<MifareClassicCard>(mifareNdefLayout(card->image(), entry["ndef"]),
                                                 uid.size());
  }
  uid = card->uid();
  return card;
}

void MifareClassicCard::setState(State state) {
  // Selected again, halted or reset: the card starts a new session without authentication.
  authenticatedSector_.reset();
  TypeACard::setState(state);
}

void MifareClassicCard::powerDown() {
  authenticatedSector_.reset();
  TypeACard::powerDown();
}

void MifareClassicCard::saveImage(const std::string& path) const {
  writeImageFile(path, memory_);
}

MifareClassicCard::Position MifareClassicCard::locate(std::uint8_t block) const {
  const unsigned sector = mifare::sectorOf(block), first = mifare::firstBlockOf(sector);
  const unsigned blocks = mifare::blocksIn(sector), offset = block - first;
  // Each data block of a small sector has a condition of its own; large sectors share one
  // among each five data blocks.
  const unsigned group = offset == blocks - 1                   ? kTrailerGroup
                         : blocks == mifare::kSmallSectorBlocks ? offset
                                                                : offset / 5;
  return {sector, group};
}

std::array<mifare::Condition, 4> MifareClassicCard::conditions(const Position& at) const {
  const std::uint8_t* trailer = memory_.data() + mifare::trailerOf(at.sector) * kBlockBytes;
  // Access bits that contradict their copies lock the sector, as on a real card.
  return mifare::decodeAccessBits(std::span<const std::uint8_t, 3>(trailer + kAccessBitsAt, 3))
      .value_or(std::array<mifare::Condition, 4>{7, 7, 7, 7});
}

std::span<const std::uint8_t, 4> MifareClassicCard::authenticationSerial() const {
  // A 7-byte UID authenticates with its last four bytes.
  return std::span<const std::uint8_t, 4>(uid().data() + uid().size() - 4, 4);
}

// The card answers a refusal with a NAK and leaves its session: the authentication ends and the
// card falls back to IDLE (HALT when it was woken from there), as any error in ACTIVE does.
MifareResult MifareClassicCard::refuse(MifareResult result) {
  authenticatedSector_.reset();
  endSelection();
  return result;
}

MifareResult MifareClassicCard::authenticate(std::uint8_t keyType, const Key& key,
                                             std::uint8_t block,
                                             std::span<const std::uint8_t, 4> serial) {
  if (keyType != kKeyTypeA && keyType != kKeyTypeB) return MifareResult::kBadRequest;
  if (block >= blockCount()) return refuse(MifareResult::kNoSuchBlock);
  authenticatedSector_.reset();
  // The serial enters the cipher's start: a wrong one fails as a wrong key does.
  const auto expected = authenticationSerial();
  if (!std::equal(serial.begin(), serial.end(), expected.begin()))
    return refuse(MifareResult::kAuthenticationFailed);
  const Position at = locate(block);
  const std::uint8_t* trailer = blockAt(mifare::trailerOf(at.sector));
  const mifare::Key which = keyOf(keyType);
  const std::uint8_t* stored = which == mifare::Key::kA ? trailer : trailer + kKeyBAt;
  if (!std::equal(key.begin(), key.end(), stored))
    return refuse(MifareResult::kAuthenticationFailed);
  authenticatedSector_ = at.sector;
  authenticatedKey_ = which;
  // Key B stored where the conditions make it readable is data, not a key: the authentication
  // with it succeeds, and the card refuses every memory access that follows.
  accessRefused_ = which == mifare::Key::kB && mifare::keyBReadable(conditions(at)[kTrailerGroup]);
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::checkSession(const Position& at) const {
  if (authenticatedSector_ != at.sector) return MifareResult::kNotAuthenticated;
  if (accessRefused_) return MifareResult::kAccessDenied;
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::checkData(std::uint8_t block, DataOperation operation) const {
  if (block >= blockCount()) return MifareResult::kNoSuchBlock;
  const Position at = locate(block);
  if (const MifareResult session = checkSession(at); session != MifareResult::kOk) return session;
  if (operation != DataOperation::kRead && (block == 0 || at.group == kTrailerGroup))
    return MifareResult::kAccessDenied;
  if (!mifare::allows(conditions(at)[at.group], operation, authenticatedKey_))
    return MifareResult::kAccessDenied;
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::read(std::uint8_t block, Block& out) {
  if (block >= blockCount()) return refuse(MifareResult::kNoSuchBlock);
  const Position at = locate(block);
  if (at.group != kTrailerGroup) {
    if (const MifareResult result = checkData(block, DataOperation::kRead);
        result != MifareResult::kOk)
      return refuse(result);
    std::copy_n(blockAt(block), kBlockBytes, out.begin());
    return MifareResult::kOk;
  }
  if (const MifareResult session = checkSession(at); session != MifareResult::kOk)
    return refuse(session);
  // Key A always reads as zeros; the other parts as their conditions allow.
  const mifare::Condition condition = conditions(at)[kTrailerGroup];
  const std::uint8_t* trailer = blockAt(block);
  out.fill(0);
  if (mifare::allows(condition, TrailerOperation::kReadAccessBits, authenticatedKey_))
    std::copy(trailer + kAccessBitsAt, trailer + kKeyBAt, out.begin() + kAccessBitsAt);
  if (mifare::allows(condition, TrailerOperation::kReadKeyB, authenticatedKey_))
    std::copy(trailer + kKeyBAt, trailer + kBlockBytes, out.begin() + kKeyBAt);
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::write(std::uint8_t block, std::span<const std::uint8_t> data) {
  if (data.size() != kBlockBytes) return MifareResult::kBadRequest;
  if (block >= blockCount()) return refuse(MifareResult::kNoSuchBlock);
  const Position at = locate(block);
  if (at.group == kTrailerGroup) {
    if (const MifareResult session = checkSession(at); session != MifareResult::kOk)
      return refuse(session);
    return writeTrailer(at, data);
  }
  if (const MifareResult result = checkData(block, DataOperation::kWrite);
      result != MifareResult::kOk)
    return refuse(result);
  std::copy(data.begin(), data.end(), blockAt(block));
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::writeTrailer(const Position& at,
                                             std::span<const std::uint8_t> data) {
  const mifare::Condition condition = conditions(at)[kTrailerGroup];
  const mifare::Key key = authenticatedKey_;
  const bool keyA = mifare::allows(condition, TrailerOperation::kWriteKeyA, key);
  const bool accessBits = mifare::allows(condition, TrailerOperation::kWriteAccessBits, key);
  const bool keyB = mifare::allows(condition, TrailerOperation::kWriteKeyB, key);
  if (!keyA && !accessBits && !keyB) return refuse(MifareResult::kAccessDenied);
  // Access bits that contradict their copies are written as any others, as the card does: they
  // lock the sector for good (see conditions()).
  // The parts the conditions do not let this key write keep their content.
  std::uint8_t* trailer = blockAt(mifare::trailerOf(at.sector));
  if (keyA) std::copy_n(data.begin(), kKeyBytes, trailer);
  if (accessBits)
    std::copy(data.begin() + kAccessBitsAt, data.begin() + kUserByteAt + 1,
              trailer + kAccessBitsAt);
  if (keyB) std::copy(data.begin() + kKeyBAt, data.end(), trailer + kKeyBAt);
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::valueOperation(std::uint8_t operation, std::uint8_t block,
                                               std::uint8_t transferBlock, std::int32_t operand) {
  if (operation != kIncrement && operation != kDecrement && operation != kRestore)
    return MifareResult::kBadRequest;
  const DataOperation right =
      operation == kIncrement ? DataOperation::kIncrement : DataOperation::kDecrement;
  if (const MifareResult result = checkData(block, right); result != MifareResult::kOk)
    return refuse(result);
  // The transfer needs the decrement right (decrement, transfer and restore go together).
  if (const MifareResult result = checkData(transferBlock, DataOperation::kDecrement);
      result != MifareResult::kOk)
    return refuse(result);
  const std::uint8_t* source = blockAt(block);
  const auto value = valueOf(std::span<const std::uint8_t, kBlockBytes>(source, kBlockBytes));
  if (!value) return refuse(MifareResult::kNotValueBlock);
  std::int64_t result = *value;
  // The operand is an amount: a negative one would let increment stand in for decrement.
  if (operation != kRestore && operand < 0) return refuse(MifareResult::kValueOutOfRange);
  if (operation == kIncrement) result += operand;
  if (operation == kDecrement) result -= operand;
  if (result < INT32_MIN || result > INT32_MAX) return refuse(MifareResult::kValueOutOfRange);
  // The transfer buffer keeps the source block's address byte.
  const Block transferred = valueBlock(static_cast<std::int32_t>(result), source[12]);
  std::copy(transferred.begin(), transferred.end(), blockAt(transferBlock));
  return MifareResult::kOk;
}

MifareResult MifareClassicCard::initValue(std::uint8_t block, std::int32_t value) {
  if (const MifareResult result = checkData(block, DataOperation::kWrite);
      result != MifareResult::kOk)
    return refuse(result);
  const Block formatted = valueBlock(value, block);
  std::copy(formatted.begin(), formatted.end(), blockAt(block));
  return MifareResult::kOk;
}

MifareClassicCard::Block MifareClassicCard::valueBlock(std::int32_t value, std::uint8_t address) {
  const auto bits = static_cast<std::uint32_t>(value);
  Block block{};
  for (unsigned i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(bits >> (8 * i));
    block[i] = byte;
    block[4 + i] = static_cast<std::uint8_t>(~byte);
    block[8 + i] = byte;
  }
  block[12] = address;
  block[13] = static_cast<std::uint8_t>(~address);
  block[14] = address;
  block[15] = static_cast<std::uint8_t>(~address);
  return block;
}

std::optional<std::int32_t> MifareClassicCard::valueOf(
    std::span<const std::uint8_t, kBlockBytes> block) {
  for (unsigned i = 0; i < 4; ++i)
    if (block[i] != block[8 + i] || block[i] != static_cast<std::uint8_t>(~block[4 + i]))
      return std::nullopt;
  if (block[12] != block[14] || block[13] != block[15] ||
      block[12] != static_cast<std::uint8_t>(~block[13]))
    return std::nullopt;
  std::uint32_t bits = 0;
  for (unsigned i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(block[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

}  // namespace qvemu
