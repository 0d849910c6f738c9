// SPDX-License-Identifier: MIT
// A card in the reader's field as the driver knows it: an ISO 14443 card as listed, or an
// ISO 15693 tag as the inventory gives it, and the tag commands the driver sends through the
// library's raw ISO 15693 exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "atr.h"
#include "qvlib.h"

namespace qvifd {

struct FieldCard {
  CardKind kind = CardKind::kIso14443_4;
  CardInfo info{};                       // ISO 14443: the listing's record
  std::array<std::uint8_t, 8> tagUid{};  // ISO 15693: the UID as on the air, low byte first
  std::uint8_t blockSize = 0;            // ISO 15693: bytes per block, as the tag reports them
  std::uint16_t blockCount = 0;

  bool IsTag() const { return kind == CardKind::kIso15693; }
  bool IsMifareClassic() const {
    return kind == CardKind::kMifareClassic1K || kind == CardKind::kMifareClassic4K ||
           kind == CardKind::kMifareMini;
  }
  bool IsType2() const { return kind == CardKind::kType2Tag; }
  // A card whose blocks the driver reads and writes: a Mifare Classic card, a Type 2 tag (its
  // pages) or an ISO 15693 tag.
  bool HasBlocks() const { return IsMifareClassic() || IsType2() || IsTag(); }
  // The identifier GET DATA gives: the UID, the PUPI of a type B card, or the tag's UID.
  std::span<const std::uint8_t> Uid() const;
};

// The card of a listing's record, its kind read from the record's type byte.
FieldCard ListedCard(const CardInfo& info);

// The same card: the same family and identifier.
bool SameCard(const FieldCard& a, const FieldCard& b);

// Whether the card the reader selected is a Type 2 tag: the reader's block read carries a Type 2
// READ (16 bytes from a page), and a tag's pages 0 and 1 hold its 7-byte UID (UID0-2 and the
// first check byte, then UID3-6). A card that does not take the READ, or a reader that does not
// carry it, is not one.
bool AnswersType2Read(QVReaderHandle reader, const FieldCard& card);

// The first ISO 15693 tag of an inventory, with its memory layout from its system information.
std::optional<FieldCard> FindTag(QVReaderHandle reader);
// Whether `tag` still answers, addressed by its UID (a stay-quiet-free system information read).
bool TagAnswers(QVReaderHandle reader, const FieldCard& tag);
// One block, addressed by the tag's UID; false when the tag refuses or does not answer.
bool ReadTagBlock(QVReaderHandle reader, const FieldCard& tag, std::uint8_t block,
                  std::span<std::uint8_t> out);
bool WriteTagBlock(QVReaderHandle reader, const FieldCard& tag, std::uint8_t block,
                   std::span<const std::uint8_t> data);

}  // namespace qvifd
