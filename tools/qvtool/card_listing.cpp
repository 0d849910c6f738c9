// SPDX-License-Identifier: MIT
#include "card_listing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "hex.h"

namespace qvtool {
namespace {

// A bound on one type's walk: cards that answer every search with a new random UID and are
// not halted would otherwise keep it going; no field holds this many cards.
constexpr int kMostCardsOfOneType = 64;
// ISO 14443-3 asks a reset to keep the field off at least 5 ms, so that every card loses power.
constexpr auto kFieldResetTime = std::chrono::milliseconds(5);

// Runs one type's walk; true when `visit` stopped it at `found`.
bool WalkType(const qv::Reader& reader, std::uint32_t typeFlag,
              const std::function<bool(const CardInfo&)>& visit, CardInfo& found) {
  std::vector<CardInfo> seen;
  bool wakeUp = true;
  while (static_cast<int>(seen.size()) < kMostCardsOfOneType) {
    const std::optional<CardInfo> card = reader.ListCard(typeFlag, wakeUp);
    wakeUp = false;
    if (!card) return false;
    const auto repeats = [&](const CardInfo& other) { return SameCard(other, *card); };
    if (std::any_of(seen.begin(), seen.end(), repeats)) return false;
    seen.push_back(*card);
    if (visit(*card)) {
      found = *card;
      return true;
    }
    try {
      reader.HaltCard(*card);
    } catch (const qv::Error&) {
      // A card that stays awake would be found again by every search: the walk of this type
      // ends with it rather than failing the cards already found.
      return false;
    }
  }
  return false;
}

// Powers every card down and up again: each one comes back idle, not halted, not linked.
void ResetField(const qv::Reader& reader) {
  reader.SwitchRFField(false);
  std::this_thread::sleep_for(kFieldResetTime);
  reader.SwitchRFField(true);
}

std::optional<CardInfo> WalkTypes(const qv::Reader& reader, std::uint32_t searchFlags,
                                  const std::function<bool(const CardInfo&)>& visit) {
  CardInfo found{};
  for (const std::uint32_t type : {qv::Reader::kTypeA, qv::Reader::kTypeB}) {
    if ((searchFlags & type) != 0 && WalkType(reader, type, visit, found)) return found;
  }
  return std::nullopt;
}

}  // namespace

const char* CardTypeName(const CardInfo& card) {
  return qv::IsTypeB(card.type) ? "B" : "A";
}

std::string CardFamilyName(const CardInfo& card) {
  const std::optional<std::uint8_t> family = qv::CardFamily(card.type);
  if (!family) return "";
  static constexpr std::array<const char*, QV_CARD_FAMILY_OTHER + 1> kFamilies{
      "ISO 14443-4", "Mifare Classic 1K", "Mifare Classic 4K", "Mifare Mini", "other"};
  return *family < kFamilies.size() ? kFamilies[*family]
                                    : "unknown (" + std::to_string(*family) + ")";
}

bool TakesApdus(const CardInfo& card) {
  return qv::CardKindOfType(card.type) == qv::CardKind::kIso14443_4;
}

std::span<const std::uint8_t> CardUid(const CardInfo& card) {
  return std::span(card.uid, std::min<std::size_t>(card.uidLength, sizeof card.uid));
}

bool SameCard(const CardInfo& a, const CardInfo& b) {
  return a.type == b.type && std::ranges::equal(CardUid(a), CardUid(b));
}

Json DescribeCard(const CardInfo& card) {
  Json record{{"type", CardTypeName(card)},
              {"type_byte", card.type},
              {"uid", ToCompactHex(CardUid(card))},
              {"uid_length", CardUid(card).size()}};
  if (!qv::IsTypeB(card.type)) record["family"] = CardFamilyName(card);
  return record;
}

std::optional<CardInfo> WalkCards(const qv::Reader& reader, std::uint32_t searchFlags,
                                  const std::function<bool(const CardInfo&)>& visit,
                                  FieldReset reset) {
  if (reset == FieldReset::kFirst) ResetField(reader);
  if (std::optional<CardInfo> found = WalkTypes(reader, searchFlags, visit)) return found;
  if (reset == FieldReset::kFirst) return std::nullopt;
  ResetField(reader);
  return WalkTypes(reader, searchFlags, visit);
}

std::vector<CardInfo> ListCardsInField(const qv::Reader& reader) {
  std::vector<CardInfo> cards;
  WalkCards(
      reader, qv::Reader::kTypeA | qv::Reader::kTypeB,
      [&](const CardInfo& card) {
        cards.push_back(card);
        return false;
      },
      FieldReset::kFirst);
  return cards;
}

std::optional<CardInfo> FindCardToConnect(const qv::Reader& reader,
                                          std::span<const std::uint8_t> uid) {
  return WalkCards(
      reader, qv::Reader::kTypeA | qv::Reader::kTypeB,
      [&](const CardInfo& card) {
        return uid.empty() ? TakesApdus(card) : std::ranges::equal(CardUid(card), uid);
      },
      FieldReset::kWhenNotFound);
}

}  // namespace qvtool
