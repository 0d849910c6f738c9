// SPDX-License-Identifier: MIT
#include "cards/type_a_card.h"

#include <algorithm>
#include <stdexcept>

namespace qvemu {

std::optional<Bytes> optionalHex(const nlohmann::json& entry, const char* key, std::size_t size) {
  if (!entry.contains(key)) return std::nullopt;
  if (!entry[key].is_string())
    throw std::invalid_argument(std::string("\"") + key + "\" is a hex string");
  Bytes bytes = parseHex(entry[key].get<std::string>());
  if (bytes.size() != size)
    throw std::invalid_argument(std::string("\"") + key + "\" has " + std::to_string(size) +
                                (size == 1 ? " byte" : " bytes"));
  return bytes;
}

TypeACard::TypeACard(Bytes uid, std::uint16_t atqa, std::uint8_t sak, Iso14443Protocol protocol,
                     std::unique_ptr<ApduResponder> responder)
    : Iso14443Card(std::move(uid), protocol, std::move(responder)), atqa_(atqa), sak_(sak) {}

void TypeACard::checkUid(const Bytes& uid) {
  if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10)
    throw std::invalid_argument("a type A UID has 4, 7 or 10 bytes");
}

std::uint8_t TypeACard::checkByte(std::span<const std::uint8_t> bytes) {
  std::uint8_t bcc = 0;
  for (std::uint8_t b : bytes) bcc ^= b;
  return bcc;
}

std::uint16_t TypeACard::defaultAtqa(std::size_t uidLength) {
  // Bits 7-6 of the ATQA give the UID size: single, double or triple.
  return uidLength == 4 ? 0x0004 : uidLength == 7 ? 0x0044 : 0x0084;
}

std::shared_ptr<TypeACard> TypeACard::fromJson(const nlohmann::json& entry, const Bytes& uid) {
  checkUid(uid);
  const auto atqa = optionalHex(entry, "atqa", 2);
  const auto sak = optionalHex(entry, "sak", 1);
  return std::make_shared<TypeACard>(
      uid,
      atqa ? static_cast<std::uint16_t>((*atqa)[0] << 8 | (*atqa)[1]) : defaultAtqa(uid.size()),
      sak ? (*sak)[0] : kSakIso14443_4, Iso14443Protocol::fromJson(entry),
      makeApduResponder(entry.value("apdu", nlohmann::json())));
}

std::uint8_t TypeACard::familyNibble() const {
  // A card that can be activated keeps the nibble free for the CID of its activation.
  if (speaksIso14443_4()) return kFamilyIso14443_4;
  switch (sak_) {
    case 0x08:
      return kFamilyMifareClassic1K;
    case 0x18:
      return kFamilyMifareClassic4K;
    case 0x09:
      return kFamilyMifareMini;
    default:
      return kFamilyOther;
  }
}

Bytes TypeACard::record() const {
  Bytes out(1 + uid().size(), static_cast<std::uint8_t>(kRecordType | familyNibble()));
  std::copy(uid().begin(), uid().end(), out.begin() + 1);
  return out;
}

bool TypeACard::isNamedBy(std::span<const std::uint8_t> record) const {
  return record.size() == uid().size() + 1 &&
         std::equal(uid().begin(), uid().end(), record.begin() + 1);
}

}  // namespace qvemu
