// SPDX-License-Identifier: MIT
// The kind of each card in a QV7200's field, and the Type 2 tag that the type2 and ndef commands
// use: found by what the cards do where their type byte names no kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qvlib.hpp"

namespace qvtool {

// The card's kind: the type byte's, or where that names none, what the card does once it is
// selected again (the walk that found it left it halted).
qv::CardKind KindOfListedCard(const qv::Reader& reader, const CardInfo& card);

// The name `qvtool cards` gives a card: the family its type byte names, else its kind.
std::string CardLabel(const CardInfo& card, qv::CardKind kind);

// The Type 2 tag with `uid`, or with an empty `uid` the first card in the field that answers as
// one, selected as the reader's last listed card. Throws ExplainedError when there is none: no
// card (exit status 4), or, when a card that may be a Type 2 tag did not answer the READ, a
// refusal (SCARD_F_COMM_ERROR) that says the reader's firmware may not serve Type 2 tags
// through the Mifare commands.
CardInfo SelectType2Tag(const qv::Reader& reader, std::span<const std::uint8_t> uid);

// Runs `call` on the tag; a refusal (SCARD_F_COMM_ERROR) of an operation on `page` is thrown
// again as an ExplainedError that says why where the tag tells: the page is locked, lies past
// the tag's memory, or the reader refuses the Mifare commands for this card.
void ExplainPageRefusal(const qv::Reader& reader, const CardInfo& card, const qv::Error& refusal,
                        std::size_t page, bool write);

template <typename Call>
auto ExplainingPageRefusals(const qv::Reader& reader, const CardInfo& card, std::size_t page,
                            bool write, Call&& call) {
  try {
    return call();
  } catch (const qv::Error& error) {
    if (error.code() != QV_SCARD_F_COMM_ERROR) throw;
    ExplainPageRefusal(reader, card, error, page, write);
    throw;
  }
}

}  // namespace qvtool
