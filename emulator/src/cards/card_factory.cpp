// SPDX-License-Identifier: MIT
#include "cards/card_factory.h"

#include <stdexcept>

#include "cards/mifare_classic_card.h"
#include "cards/type2_tag.h"
#include "cards/type_a_card.h"
#include "cards/type_b_card.h"
#include "tags/iso15693_tag.h"

namespace qvemu {

std::shared_ptr<Card> makeCard(ObjectKind kind, const nlohmann::json& entry, Bytes& uid) {
  switch (kind) {
    case ObjectKind::kIso14443A:
      return TypeACard::fromJson(entry, uid);
    case ObjectKind::kIso14443B:
      return TypeBCard::fromJson(entry, uid);
    case ObjectKind::kMifareClassic:
      return MifareClassicCard::fromJson(entry, uid);
    case ObjectKind::kType2:
      return Type2Tag::fromJson(entry, uid);
    case ObjectKind::kIso15693:
      return iso15693::Tag::fromJson(entry, uid);
    case ObjectKind::kQtag:
      break;
  }
  return nullptr;
}

}  // namespace qvemu
