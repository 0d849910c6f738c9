// SPDX-License-Identifier: MIT
// An ISO 14443 type A card: a UID of 4, 7 or 10 bytes, its ATQA and SAK.
//
// Its card record is the type byte 0x10 and the UID. SAK bit 0x20 says that the card speaks
// ISO 14443-4 and can be activated. The low nibble of the type byte tells the card family from
// the SAK, as the reader reports it: 0 for a card that can be activated (the nibble then carries
// the CID of the activation), 1 Mifare Classic 1K, 2 Mifare Classic 4K, 3 Mifare Mini, 4 any
// other card without ISO 14443-4.
#pragma once

#include "cards/iso14443_card.h"

namespace qvemu {

class TypeACard : public Iso14443Card {
 public:
  static constexpr std::uint8_t kRecordType = 0x10;
  static constexpr std::uint8_t kSakIso14443_4 = 0x20;
  static constexpr std::uint8_t kFamilyIso14443_4 = 0x0;
  static constexpr std::uint8_t kFamilyMifareClassic1K = 0x1;
  static constexpr std::uint8_t kFamilyMifareClassic4K = 0x2;
  static constexpr std::uint8_t kFamilyMifareMini = 0x3;
  static constexpr std::uint8_t kFamilyOther = 0x4;

  TypeACard(Bytes uid, std::uint16_t atqa, std::uint8_t sak, Iso14443Protocol protocol,
            std::unique_ptr<ApduResponder> responder);
  // From a scenario entry: "uid", "atqa" (4 hex digits, default by UID length), "sak"
  // (2 hex digits, default 20), the protocol keys and "apdu".
  static std::shared_ptr<TypeACard> fromJson(const nlohmann::json& entry, const Bytes& uid);

  // The ATQA a card of this UID length announces when the scenario names none.
  static std::uint16_t defaultAtqa(std::size_t uidLength);
  // Throws std::invalid_argument unless the UID has 4, 7 or 10 bytes.
  static void checkUid(const Bytes& uid);
  // The check byte (BCC) that follows UID bytes in a card's memory: their exclusive or.
  static std::uint8_t checkByte(std::span<const std::uint8_t> bytes);

  bool typeB() const override { return false; }
  Bytes record() const override;
  bool isNamedBy(std::span<const std::uint8_t> record) const override;
  bool speaksIso14443_4() const override { return (sak_ & kSakIso14443_4) != 0; }

  std::uint16_t atqa() const { return atqa_; }
  std::uint8_t sak() const { return sak_; }
  // The card family nibble of the record's type byte.
  std::uint8_t familyNibble() const;

 private:
  std::uint16_t atqa_;
  std::uint8_t sak_;
};

// Reads an optional hex key of exactly `size` bytes; throws std::invalid_argument.
std::optional<Bytes> optionalHex(const nlohmann::json& entry, const char* key, std::size_t size);

}  // namespace qvemu
