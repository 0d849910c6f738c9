// SPDX-License-Identifier: MIT
#include "field_card.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "qviso15693.hpp"
#include "qvlib.hpp"

namespace qvifd {
namespace {

// ISO/IEC 15693-3 request flags: high data rate, addressed by the UID.
constexpr std::uint8_t kAddressedRequest = 0x22;
constexpr std::uint8_t kReadSingleBlock = 0x20;
constexpr std::uint8_t kWriteSingleBlock = 0x21;
constexpr std::uint8_t kErrorFlag = 0x01;
constexpr std::size_t kMaxReply = 256;

std::vector<std::uint8_t> AddressedRequest(const FieldCard& tag, std::uint8_t command) {
  std::vector<std::uint8_t> request(2 + tag.tagUid.size());
  request[0] = kAddressedRequest;
  request[1] = command;
  std::copy(tag.tagUid.begin(), tag.tagUid.end(), request.begin() + 2);
  return request;
}

// The tag's answer without its flags byte; nullopt for an error answer or none.
using Exchange = std::uint32_t(QVAPI*)(QVReaderHandle, const std::uint8_t*, std::uint32_t,
                                       std::uint8_t*, std::uint32_t*);
std::optional<std::vector<std::uint8_t>> Ask(QVReaderHandle reader, Exchange exchange,
                                             const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> reply(kMaxReply);
  std::uint32_t length = static_cast<std::uint32_t>(reply.size());
  if (exchange(reader, request.data(), static_cast<std::uint32_t>(request.size()), reply.data(),
               &length) == 0 ||
      length == 0 || (reply[0] & kErrorFlag) != 0)
    return std::nullopt;
  return std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + length);
}

// The block size and count of the system information; a tag that gives no memory size (or an
// answer cut short) is read once, and the block it answers with tells the size.
bool LearnMemory(QVReaderHandle reader, FieldCard& tag) {
  const auto info = Ask(reader, QV7200_ISO15693FreeRead,
                        AddressedRequest(tag, qv::iso15693::kGetSystemInformation));
  if (!info) return false;
  if (const auto parsed = qv::iso15693::ParseSystemInformation(*info);
      parsed && parsed->blockCount) {
    tag.blockCount = static_cast<std::uint16_t>(*parsed->blockCount);
    tag.blockSize = static_cast<std::uint8_t>(*parsed->blockSize);
    return true;
  }
  std::vector<std::uint8_t> request = AddressedRequest(tag, kReadSingleBlock);
  request.push_back(0);
  const auto block = Ask(reader, QV7200_ISO15693FreeRead, request);
  if (!block || block->empty() || block->size() > qv::iso15693::info::kBlockSizeMask + 1u)
    return false;
  tag.blockSize = static_cast<std::uint8_t>(block->size());
  tag.blockCount = 256;  // not told: every block number is tried, and the tag refuses the rest
  return true;
}

// A type A card's family, as the reader reports it in its type byte: a card that can be
// activated for the block protocol, one of the Mifare Classic storage cards, or another card
// without the block protocol. A type B card, and a family the driver does not know, are taken for
// block-protocol cards; a type A card that then refuses the activation is a storage card after
// all (see the power-up).
CardKind KindOf(const CardInfo& info) {
  switch (qv::CardFamily(info.type).value_or(QV_CARD_FAMILY_ISO14443_4)) {
    case QV_CARD_FAMILY_MIFARE_1K:
      return CardKind::kMifareClassic1K;
    case QV_CARD_FAMILY_MIFARE_4K:
      return CardKind::kMifareClassic4K;
    case QV_CARD_FAMILY_MIFARE_MINI:
      return CardKind::kMifareMini;
    case QV_CARD_FAMILY_OTHER:
      return CardKind::kIso14443A3;
    default:
      return CardKind::kIso14443_4;
  }
}

}  // namespace

FieldCard ListedCard(const CardInfo& info) {
  FieldCard card;
  card.info = info;
  card.kind = KindOf(info);
  return card;
}

std::span<const std::uint8_t> FieldCard::Uid() const {
  if (IsTag()) return tagUid;
  return {info.uid, std::min<std::size_t>(info.uidLength, sizeof info.uid)};
}

bool SameCard(const FieldCard& a, const FieldCard& b) {
  const auto ua = a.Uid();
  const auto ub = b.Uid();
  return a.IsTag() == b.IsTag() && (a.IsTag() || a.info.type == b.info.type) &&
         std::equal(ua.begin(), ua.end(), ub.begin(), ub.end());
}

bool AnswersType2Read(QVReaderHandle reader, const FieldCard& card) {
  if (qv::IsTypeB(card.info.type)) return false;
  std::array<std::uint8_t, qv::type2::kReadBytes> pages{};
  std::uint8_t length = static_cast<std::uint8_t>(pages.size());
  if (QV7200_MifareRead(reader, 0, pages.data(), &length) == 0 || length != pages.size())
    return false;
  return qv::type2::PagesHoldUid(pages, card.Uid());
}

// A crowded field (more tags than one inventory reply holds) fails the inventory, but the entries
// that came are tags that answered: the first of them is the card, as in a field of one.
std::optional<FieldCard> FindTag(QVReaderHandle reader) {
  ISO15693TagEntry entries[QV_ISO15693_MOST_TAGS] = {};
  std::uint32_t count = QV_ISO15693_MOST_TAGS;
  if (QV7200_ListISO15693Tag(reader, QV_ISO15693_ANY_AFI, entries, &count) == 0) {
    const std::uint32_t error = QVLIB_GetLastError();
    if (error != QV_ERROR_MORE_DATA && error != QV_SCARD_E_INSUFFICIENT_BUFFER) return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  FieldCard tag;
  tag.kind = CardKind::kIso15693;
  tag.tagUid = qv::Reader::TagUidOf(entries[0]);
  if (!LearnMemory(reader, tag)) return std::nullopt;
  return tag;
}

bool TagAnswers(QVReaderHandle reader, const FieldCard& tag) {
  return Ask(reader, QV7200_ISO15693FreeRead,
             AddressedRequest(tag, qv::iso15693::kGetSystemInformation))
      .has_value();
}

bool ReadTagBlock(QVReaderHandle reader, const FieldCard& tag, std::uint8_t block,
                  std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> request = AddressedRequest(tag, kReadSingleBlock);
  request.push_back(block);
  const auto data = Ask(reader, QV7200_ISO15693FreeRead, request);
  if (!data || data->size() != tag.blockSize || out.size() < data->size()) return false;
  std::copy(data->begin(), data->end(), out.begin());
  return true;
}

bool WriteTagBlock(QVReaderHandle reader, const FieldCard& tag, std::uint8_t block,
                   std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> request = AddressedRequest(tag, kWriteSingleBlock);
  request.push_back(block);
  request.insert(request.end(), data.begin(), data.end());
  return Ask(reader, QV7200_ISO15693FreeWrite, request).has_value();
}

}  // namespace qvifd
