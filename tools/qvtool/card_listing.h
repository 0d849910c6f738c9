// SPDX-License-Identifier: MIT
// The ISO 14443 cards in a QV7200's field: finding every one, finding one to connect, and how
// the tool names them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "qvlib.hpp"

namespace qvtool {

// "A" for a type A card (type byte 0x1?), "B" for type B (0x6?).
const char* CardTypeName(const CardInfo& card);

// What a type A card's type byte tells of it (its low nibble, from the SAK): "ISO 14443-4",
// "Mifare Classic 1K", "Mifare Classic 4K", "Mifare Mini", "other"; "" for a type B card.
std::string CardFamilyName(const CardInfo& card);

// True for a card that takes APDUs: type B, or type A of family ISO 14443-4.
bool TakesApdus(const CardInfo& card);

// The UID bytes (uidLength of them, at most the 10 the record holds).
std::span<const std::uint8_t> CardUid(const CardInfo& card);

// True when the two records name the same card: the same type byte and UID.
bool SameCard(const CardInfo& a, const CardInfo& b);

// The card decoded for printing: type, type_byte, uid, uid_length and, for type A, family.
Json DescribeCard(const CardInfo& card);

// Whether a walk may reset the RF field to find cards that an earlier walk or another program
// left halted. A reset powers every card down: links and authentications held end with it.
enum class FieldReset { kFirst, kWhenNotFound };

// Walks the cards in the field, type A cards first, then type B (as `searchFlags` asks), handing
// each to `visit`. A type's walk starts with a wake-up and goes on with requests, halting each
// card found so that the next search finds the next one; it ends when a search finds nothing,
// finds a card already seen, or a halt fails. A halted card answers only a wake-up, and every
// wake-up finds the same first card, so halted cards are all found only after a field reset,
// which turns them idle again: kFirst resets before the walk, kWhenNotFound walks again after a
// reset when `visit` stopped at no card. When `visit` returns true the walk stops there and
// returns that card, not halted: it is the reader's last listed card, the one
// QV7200_ConnectCard connects.
std::optional<CardInfo> WalkCards(const qv::Reader& reader, std::uint32_t searchFlags,
                                  const std::function<bool(const CardInfo&)>& visit,
                                  FieldReset reset);

// Every card in the field, type A then type B, after a field reset; each is left halted.
std::vector<CardInfo> ListCardsInField(const qv::Reader& reader);

// The card with UID `uid`, or with an empty `uid` the first card that takes APDUs, left as the
// reader's last listed card; nullopt when there is none. The field is reset only when a walk
// without does not find it.
std::optional<CardInfo> FindCardToConnect(const qv::Reader& reader,
                                          std::span<const std::uint8_t> uid);

}  // namespace qvtool
