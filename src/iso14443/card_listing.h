// SPDX-License-Identifier: MIT
// Finding one ISO 14443 card in the field, and putting a card back to sleep.
#pragma once

#include <cstdint>

#include "qvlib.h"

namespace qv {

class Reader;

// Suspends the loaded connection, searches for a type A card (searchFlags bit 0), then for a
// type B card (bit 1), and keeps the found card's record in the reader for a later connect.
std::uint32_t ListCard(Reader& reader, std::uint32_t searchFlags, CardInfo* info,
                       std::uint32_t requestMode);

// Sends the halt command of the card type in `info`.
std::uint32_t HaltCard(Reader& reader, const CardInfo* info);

}  // namespace qv
