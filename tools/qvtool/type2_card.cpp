// SPDX-License-Identifier: MIT
#include "type2_card.h"

#include <algorithm>
#include <string>

#include "card_listing.h"
#include "errors.h"

namespace qvtool {
namespace {

// Selects `card` again: a walk to it, which halts the cards found before it.
bool SelectListedCardAgain(const qv::Reader& reader, const CardInfo& card) {
  return WalkCards(
             reader, qv::Reader::kTypeA,
             [&](const CardInfo& found) { return SameCard(found, card); },
             FieldReset::kWhenNotFound)
      .has_value();
}

const char* const kType2FirmwareNote =
    "the reader serves Type 2 tags through its Mifare block commands (26 and 27) only if its "
    "firmware does so for a card it has not authenticated; this one may not";

}  // namespace

qv::CardKind KindOfListedCard(const qv::Reader& reader, const CardInfo& card) {
  const qv::CardKind named = qv::CardKindOfType(card.type);
  if (named != qv::CardKind::kUnknown || !SelectListedCardAgain(reader, card)) return named;
  return qv::IdentifyCard(reader, card);
}

std::string CardLabel(const CardInfo& card, qv::CardKind kind) {
  const std::optional<std::uint8_t> family = qv::CardFamily(card.type);
  if (family && qv::CardKindOfType(card.type) != qv::CardKind::kUnknown)
    return CardFamilyName(card);
  return qv::CardKindName(kind);
}

CardInfo SelectType2Tag(const qv::Reader& reader, std::span<const std::uint8_t> uid) {
  bool unanswered = false;  // a card that may be a Type 2 tag did not answer as one
  for (const CardInfo& card : ListCardsInField(reader)) {
    if (!uid.empty() && !std::ranges::equal(CardUid(card), uid)) continue;
    if (qv::CardKindOfType(card.type) != qv::CardKind::kUnknown) continue;
    const qv::CardKind kind = KindOfListedCard(reader, card);
    if (kind == qv::CardKind::kType2) return card;  // the READ that showed it left it selected
    unanswered = unanswered || kind == qv::CardKind::kUnknown;
  }
  const qv::Error none("QV7200_ListCard", QV_SCARD_E_NO_SMARTCARD);
  const std::string what =
      uid.empty() ? "no Type 2 tag is in the field" : "no Type 2 tag with that UID is in the field";
  // A card that may be a Type 2 tag is there: the refusal is the reader's, not an empty field.
  if (unanswered)
    throw ExplainedError(qv::Error("QV7200_MifareRead", QV_SCARD_F_COMM_ERROR),
                         what + ": a card that may be one did not answer a READ of page 0",
                         {kType2FirmwareNote});
  throw ExplainedError(none, what, {}, true);
}

void ExplainPageRefusal(const qv::Reader& reader, const CardInfo& card, const qv::Error& refusal,
                        std::size_t page, bool write) {
  const qv::Type2Tag tag(reader, card);
  const std::string operation = write ? "the write of page " : "the READ of page ";
  std::size_t pages = 0;
  try {
    tag.Reselect();
    pages = tag.CountPages();
  } catch (const qv::Error&) {
    throw ExplainedError(refusal, "the reader refused " + operation + std::to_string(page),
                         {kType2FirmwareNote});
  }
  if (page >= pages)
    throw ExplainedError(refusal,
                         "page " + std::to_string(page) + " is past the tag's last page (" +
                             std::to_string(pages - 1) + ")",
                         {});
  const std::optional<qv::type2::Geometry> geometry = qv::type2::GeometryOfMemory(pages);
  const auto locks = geometry ? std::optional(geometry->locks) : std::nullopt;
  if (write && tag.LockedPages(pages, locks).at(page))
    throw ExplainedError(refusal, "page " + std::to_string(page) + " is locked", {});
  throw ExplainedError(refusal, "the tag refused " + operation + std::to_string(page), {});
}

}  // namespace qvtool
