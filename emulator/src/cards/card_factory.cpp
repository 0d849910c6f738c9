#include "cards/card_factory.h"

#include <stdexcept>

#include "cards/mifare_classic_card.h"
#include "cards/type_a_card.h"
#include "cards/type_b_card.h"

namespace qvemu {

std::shared_ptr<Card> makeCard(ObjectKind kind, const nlohmann::json& entry, Bytes& uid) {
  switch (kind) {
    case ObjectKind::kIso14443A:
      return TypeACard::fromJson(entry, uid);
    case ObjectKind::kIso14443B:
      return TypeBCard::fromJson(entry, uid);
    case ObjectKind::kMifareClassic:
      return MifareClassicCard::fromJson(entry, uid);
    case ObjectKind::kIso15693:
    case ObjectKind::kQtag:
      break;
  }
  return nullptr;
}

}  // namespace qvemu
