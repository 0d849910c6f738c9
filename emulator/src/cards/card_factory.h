// SPDX-License-Identifier: MIT
// Builds the behaviour of a card or tag from its scenario entry.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "cards/card.h"
#include "field.h"

namespace qvemu {

// The card of a `kind` entry, or nullptr for a kind that has no behaviour of its own. `uid`
// holds the entry's UID (empty when it gives none); a card that takes its UID from elsewhere
// (a memory image) sets it. Throws std::invalid_argument when the entry is malformed.
std::shared_ptr<Card> makeCard(ObjectKind kind, const nlohmann::json& entry, Bytes& uid);

}  // namespace qvemu
