// SPDX-License-Identifier: MIT
// What a reader's one slot holds, as one state: what is in the field as far as the driver knows,
// and what pcscd has been told of it. Each state carries only what is true in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include "atr.h"
#include "field_card.h"
#include "qvlib.h"

namespace qvifd {
namespace slot {

using Clock = std::chrono::steady_clock;

// The application switched the field off: no card can be in it until it is switched on again,
// also over a reopening of the reader.
struct FieldOff {};

// No card reported present: the next poll looks for one afresh.
struct Empty {};

// A card reported present and not powered. A poll that finds another card in its place reports
// a removal first, so that no application keeps the answer to reset of a card that has left.
struct Present {
  FieldCard card;
};

// The card pcscd powered: an ISO 14443-4 card with its connection, or a storage card driven
// through the reader's own commands.
struct Powered {
  FieldCard card;
  QVCardHandle connection = nullptr;  // the ISO 14443-4 card's; none for a storage card
  Atr atr;
  std::uint32_t protocol = 0;      // as pcscd set it (SCARD_PROTOCOL_T0 or _T1)
  Clock::time_point lastAnswer{};  // the storage card's last successful command

  bool StorageCard() const { return card.kind != CardKind::kIso14443_4; }
};

// The powered card was given up with its reader: pcscd still holds it powered, so it is told of
// a removal at the next poll and powers the card up again once it is found.
struct Lost {};

}  // namespace slot

using Slot = std::variant<slot::FieldOff, slot::Empty, slot::Present, slot::Powered, slot::Lost>;

}  // namespace qvifd
